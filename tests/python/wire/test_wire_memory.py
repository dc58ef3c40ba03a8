"""A server's memory after repeated large writes and drops stays at what one of them needs: the
memory a write's rows took on one of the server's threads goes back once it is committed, instead
of staying with that thread's malloc arena until the process holds a write's worth per thread."""

from pymongo import MongoClient

from wire_harness import ServerProcess

ROUNDS = 10
DOCS = 16000  # about 16 MB a round
# A round's writes took 100-200 MB more memory each while the arenas kept them.
ALLOWED_GROWTH_MB = 120


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS")) // 1024


def test_repeated_large_inserts_and_drops_leave_the_server_memory_flat(tmp_path):
    with ServerProcess(tmp_path) as server, MongoClient("127.0.0.1", server.port) as client:
        coll = client.app.big
        docs = [{"_id": i, "pad": "x" * 1000} for i in range(DOCS)]
        after = []
        for _ in range(ROUNDS):
            coll.insert_many(docs)
            assert coll.estimated_document_count() == DOCS
            coll.drop()
            after.append(rss_mb(server.pid))
    # The first rounds fill the caches and the threads; from then on nothing may pile up.
    assert after[-1] - after[1] <= ALLOWED_GROWTH_MB, f"server RSS by round (MB): {after}"
