"""Storage work runs without the GIL: other Python threads make progress while a collection call
waits on the file (reads, the commit's sync), and concurrent calls from several threads keep
every write.

A spinning thread counts while the main thread makes one call; the counter is read just before
and just after the call inside one native chain (map over builtins), with no Python bytecode in
between, so it can move only if the call gave the GIL up."""

import functools
import operator
import threading

import support


def moved_during(call, counter):
    before, _, after = list(map(operator.call, [counter.copy, call, counter.copy]))
    return after[0] != before[0]


def test_other_threads_run_during_collection_calls(client):
    coll = client.get_db("d").collection("c")
    coll.insert_many([{"_id": i, "v": i % 10, "pad": "x" * 200} for i in range(4000)])
    coll.create_index("v")
    counter, stop = [0], threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        fresh = iter(range(10**6, 2 * 10**6, 50))

        def new_docs():
            start = next(fresh)
            return [{"_id": j} for j in range(start, start + 50)]

        calls = {
            "find": lambda: functools.partial(coll.find, {"pad": {"$gt": "y"}}),
            "find_one": lambda: functools.partial(coll.find_one, {"_id": 17}),
            "count_documents": lambda: functools.partial(coll.count_documents, {"v": {"$gte": 5}}),
            "insert_many": lambda: functools.partial(coll.insert_many, new_docs()),
            "update_many": lambda: functools.partial(coll.update_many, {"v": 1}, {"$inc": {"n": 1}}),
            "delete_one": lambda: functools.partial(coll.delete_one, {"_id": next(fresh)}),
            "aggregate_engine": lambda: functools.partial(
                coll.aggregate_engine,
                [{"$match": {"v": 3}}, {"$group": {"_id": "$v", "n": {"$sum": 1}}}]),
            "storage_stats": lambda: coll.storage_stats,
        }
        # A point lookup gives the GIL up for microseconds, less than a loaded machine may take
        # to wake the spinner; many tries make a missed hand-over vanishingly unlikely, and the
        # first success ends them.
        for name, make in calls.items():
            assert any(moved_during(make(), counter) for _ in range(5000)), name
    finally:
        stop.set()
        spinner.join()


def test_concurrent_writers_and_readers_keep_every_write(client):
    coll = client.get_db("d").collection("c")
    errors, counts = [], []

    def writer(t):
        try:
            for i in range(40):
                coll.insert_one({"_id": f"{t}-{i}", "t": t, "i": i})
                coll.update_one({"_id": f"{t}-{i}"}, {"$inc": {"i": 1}})
        except Exception as e:  # reported below
            errors.append(e)

    def reader():
        try:
            for _ in range(100):
                counts.append(coll.count_documents({"t": {"$gte": 0}}))
                coll.find_one({"_id": "0-0"})
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
    threads.append(threading.Thread(target=reader))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert coll.count_documents({}) == 160
    assert sorted(d["i"] for d in coll.find({"t": 2})) == list(range(1, 41))
    assert counts == sorted(counts)  # each read sees a later commit than the one before



# Daemon threads in the middle of collection calls when the program ends: each comes back from
# its native work while the interpreter is finalized, and the process must still exit cleanly.
EXIT_WITH_DAEMONS = """
import sys, threading, time
import nimbat._nimbat_core as core
c = core.TarnLocalClient(sys.argv[1])
coll = c.get_db("d").collection("c")
coll.insert_many([{"_id": i, "pad": "x" * 100} for i in range(20000)])
def scan():
    while True:
        coll.count_documents({"pad": {"$regex": "y"}})
for _ in range(4):
    threading.Thread(target=scan, daemon=True).start()
time.sleep(0.2)
"""


def test_a_program_ending_while_daemon_threads_are_in_collection_calls_exits_cleanly(tmp_path):
    # Most exits catch a thread in a call; a process that aborted ended with SIGABRT.
    for run in range(5):
        done = support.run_python(EXIT_WITH_DAEMONS, tmp_path / str(run), capture_output=True,
                                  text=True, timeout=120)
        assert done.returncode == 0, (run, done.returncode, done.stderr)
