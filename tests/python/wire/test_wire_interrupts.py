"""A command's work stops when its client goes, when killOp names it, when its maxTimeMS passes
and when the server is told to stop; and a request of many fields costs time in proportion to its
size. The long commands here read a collection with a filter of many entries, every one true but
the last: each document is tested against all of them and none matches, so the first batch alone,
left to itself, takes minutes."""

import signal
import threading

import pytest
from pymongo import MongoClient
from pymongo.errors import ExecutionTimeout, OperationFailure

from wire_harness import RawConnection, ServerProcess, op_msg, running_server, wait_until

DOCUMENTS = 100_000
FILTER_FIELDS = 100_000
# Far below what the long commands take when nobody stops them.
STOP_SECONDS = 60


def long_filter(fields=FILTER_FIELDS):
    """False for every document of the collection, after testing each of its entries."""
    entries = {f"absent{i}": {"$exists": False} for i in range(fields)}
    entries["n"] = -1
    return entries


def fill(collection):
    collection.insert_many([{"_id": i, "n": i} for i in range(DOCUMENTS)])


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    with running_server(tmp_path_factory.mktemp("interrupts")) as running:
        with MongoClient("127.0.0.1", running.port) as c:
            fill(c.test.big)
        yield running


def running_ops(server, ns):
    return [op for op in server.services["op_tracker"].active_ops() if op["ns"] == ns]


def client_of(server):
    return MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=10000, socketTimeoutMS=None)


def rest_of_a_long_read(cursor):
    """The batches after the first: the first document matches at once, the others only after
    testing every entry of the filter, so the getMore is the long command."""
    next(cursor)
    return list(cursor)


def first_hit_then_long_filter():
    return {**long_filter(), "n": {"$lt": 1}}


# What runs long, and the kind of operation it shows as while it does (aggregate as a read).
COMMANDS = {
    "find": (lambda db: list(db.big.find(long_filter(), batch_size=10)), "query"),
    "aggregate": (lambda db: list(db.big.aggregate([{"$match": long_filter()}, {"$group": {"_id": None, "n": {"$sum": 1}}}])),
                  "query"),
    "count": (lambda db: db.big.count_documents(long_filter()), "query"),
    "getMore of find": (lambda db: rest_of_a_long_read(db.big.find(first_hit_then_long_filter(), batch_size=1)),
                        "getmore"),
    "getMore of aggregate": (lambda db: rest_of_a_long_read(db.big.aggregate([{"$match": first_hit_then_long_filter()}],
                                                                            batchSize=1)),
                             "getmore"),
}


def ops_of_kind(server, kind):
    """Operations of that kind on test.big (a getMore shows under its database alone)."""
    ns = "test" if kind == "getmore" else "test.big"
    return [op for op in server.services["op_tracker"].active_ops() if op["op"] == kind and op["ns"] == ns]


def kill_while_running(server, kind, work_of, connect=client_of):
    """Runs `work_of(client)` on a client of its own, kills its operation (of `kind`) once it shows,
    and checks that it ended at once with Interrupted."""
    outcome = {}

    def work():
        with connect(server) as c:
            try:
                outcome["reply"] = work_of(c)
            except OperationFailure as e:
                outcome["error"] = e

    worker = threading.Thread(target=work)
    worker.start()
    ops = wait_until(lambda: ops_of_kind(server, kind), timeout=STOP_SECONDS)
    assert ops, "the command never showed in the operation list"
    with client_of(server) as admin:
        assert "attempting to kill op" in admin.admin.command("killOp", op=ops[0]["opid"])["info"]
    worker.join(STOP_SECONDS)
    assert not worker.is_alive(), "the killed command went on"
    assert outcome["error"].code == 11601 and outcome["error"].details["codeName"] == "Interrupted"
    assert ops_of_kind(server, kind) == []


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_kill_op_stops_a_long_command_with_interrupted(server, command):
    work_of, kind = COMMANDS[command]
    kill_while_running(server, kind, lambda c: work_of(c.test))


# Writes the connection's thread answers without the GIL (no txnNumber, the collection already
# written on the connection) whose filter is the long one.
WRITES = {
    "update": (lambda coll: coll.update_one(long_filter(), {"$set": {"x": 1}}), "update"),
    "delete": (lambda coll: coll.delete_one(long_filter()), "remove"),
    "findAndModify": (lambda coll: coll.find_one_and_update(long_filter(), {"$set": {"x": 1}}), "command"),
}


def test_kill_op_stops_a_long_get_more_answered_without_the_gil(server):
    def work_of(c):
        c.test.big.find_one({"_id": 0}, comment="opens the collection here")
        return rest_of_a_long_read(c.test.big.find(first_hit_then_long_filter(), batch_size=1))

    kill_while_running(server, "getmore", work_of)


@pytest.mark.parametrize("command", sorted(WRITES))
def test_kill_op_stops_a_long_write_answered_without_the_gil(server, command):
    write, kind = WRITES[command]

    def work_of(c):
        c.test.big.update_one({"_id": -1}, {"$set": {"x": 1}})  # opens the collection here
        return write(c.test.big)

    kill_while_running(server, kind, work_of,
                       lambda s: MongoClient("127.0.0.1", s.port, retryWrites=False, socketTimeoutMS=None))
    with client_of(server) as c:
        assert c.test.big.count_documents({}) == DOCUMENTS and c.test.big.count_documents({"x": 1}) == 0


def test_kill_op_stops_a_change_stream_waiting_for_events_with_interrupted(server):
    """A getMore of a change stream waits (a second at most) for events: killed while it waits, it
    is answered Interrupted, not with the empty batch of a wait that ran out. It is killed again
    whenever it comes back without being stopped, as a kill can miss the short wait."""
    outcome = {}
    stop = threading.Event()

    def wait_for_events():
        with client_of(server) as c:
            cursor = c.test.command({"aggregate": "quiet", "pipeline": [{"$changeStream": {}}], "cursor": {}})["cursor"]
            while not stop.is_set():
                try:
                    c.test.command({"getMore": cursor["id"], "collection": "quiet", "maxTimeMS": 1000})
                except OperationFailure as e:
                    outcome["error"] = e
                    return

    worker = threading.Thread(target=wait_for_events)
    worker.start()
    try:
        with client_of(server) as admin:
            def kill_a_waiting_get_more():
                for op in ops_of_kind(server, "getmore"):
                    admin.admin.command("killOp", op=op["opid"])
                return "error" in outcome
            assert wait_until(kill_a_waiting_get_more, timeout=STOP_SECONDS), "no killed wait was answered Interrupted"
    finally:
        stop.set()
        worker.join(STOP_SECONDS)
    assert outcome["error"].code == 11601


def test_max_time_ms_stops_a_long_find_with_max_time_ms_expired(server):
    with client_of(server) as c:
        with pytest.raises(ExecutionTimeout) as info:
            list(c.test.big.find(long_filter(), max_time_ms=300))
        assert info.value.code == 50
        # A time limit that is not a number of milliseconds is refused before anything runs.
        with pytest.raises(OperationFailure) as info:
            c.test.command({"find": "big", "filter": {}, "maxTimeMS": -1})
        assert info.value.code == 2


def million_field_set(collection):
    return {"update": collection, "updates": [{"q": {"_id": 1}, "u": {"$set": {
        f"f{i}": i for i in range(1_000_000)}}}], "$db": "test"}


@pytest.mark.parametrize("command, collection", [
    ({"find": "big", "filter": long_filter(), "$db": "test"}, "big"),
    (million_field_set("gone"), "gone"),
], ids=["long find", "1M-field $set"])
def test_a_command_whose_client_has_gone_stops(server, command, collection):
    ns = "test." + collection
    with client_of(server) as c:
        c.test[collection].replace_one({"_id": 1}, {"_id": 1, "n": 1}, upsert=True)
        with RawConnection(server.port) as conn:
            conn.send(op_msg(command, 5))
            # Seen running, or (a quick $set) already done: either way the server has it.
            assert wait_until(lambda: running_ops(server, ns) or "f999999" in c.test[collection].find_one({"_id": 1}),
                              timeout=STOP_SECONDS)
    # The client is gone: the server is idle again within seconds, not once the work is done.
    assert wait_until(lambda: not running_ops(server, ns), timeout=STOP_SECONDS)


def test_many_fields_to_set_and_to_match_cost_in_proportion(server):
    """A million-field $set and a filter naming each of those fields run to their end while the
    client waits (work whose cost grew with the square of its size never did)."""
    fields = {f"f{i}": i for i in range(1_000_000)}
    with client_of(server) as c:
        c.test.wide.insert_one({"_id": 1})
        assert c.test.wide.update_one({"_id": 1}, {"$set": fields}).modified_count == 1
        assert c.test.wide.count_documents(fields) == 1
        assert c.test.wide.count_documents({**fields, "f999999": -1}) == 0


MILLION = 1_000_000
# As many paths with string values (the new names of $rename, the paths of the $unset stage) as one
# command document holds.
PATHS = 600_000


def unset_all(coll):
    coll.update_one({"_id": 1}, {"$unset": {f"f{i}": "" for i in range(MILLION)}})


def rename_most(coll):
    coll.update_one({"_id": 1}, {"$rename": {f"f{i}": f"g{i}" for i in range(PATHS)}})


def rename_back_and_forth(coll):
    """Every other pair renames what the pair before it wrote, so each moves a field from the front
    of the document to its end."""
    pairs = {}
    for i in range(0, PATHS, 2):
        pairs[f"f{i}"] = f"h{i}"
        pairs[f"h{i}"] = f"f{i}"
    coll.update_one({"_id": 1}, {"$rename": pairs})


def unset_stage(coll):
    return list(coll.aggregate([{"$unset": [f"f{i}" for i in range(PATHS)]}]))


@pytest.mark.parametrize("work, present, absent", [
    (unset_all, {"_id": 1}, ["f0", "f2", f"f{MILLION - 1}"]),
    (rename_most, {"g0": 0, f"g{PATHS - 1}": PATHS - 1, f"f{PATHS}": PATHS}, ["f0", "f2"]),
    (rename_back_and_forth, {"f0": 0, "f1": 1, "f2": 2, f"f{MILLION - 1}": MILLION - 1}, ["h0", "h2"]),
    (unset_stage, {"_id": 1, f"f{PATHS}": PATHS}, ["f0", "f2", f"f{PATHS - 1}"]),
], ids=["1M-field $unset", "600k-field $rename", "$rename each field there and back", "600k-path $unset stage"])
def test_many_fields_to_unset_or_rename_cost_in_proportion(server, work, present, absent):
    """Removing or moving most of a million fields of one document runs to its end while the client
    waits: each removal used to shift every later field, which took hours."""
    with client_of(server) as c:
        coll = c.test[f"wide_{work.__name__}"]
        coll.insert_one({"_id": 1})
        coll.update_one({"_id": 1}, {"$set": {f"f{i}": i for i in range(MILLION)}})
        result = work(coll)
        doc = result[0] if result else coll.find_one({"_id": 1})
        assert {name: doc.get(name) for name in present} == present
        assert [name for name in absent if name in doc] == []
        removed = MILLION if work is unset_all else PATHS if work is unset_stage else 0
        assert len(doc) == 1 + MILLION - removed


def test_sigterm_does_not_wait_for_work_whose_client_waits(tmp_path):
    with ServerProcess(tmp_path) as server:
        port = server.port
        with MongoClient("127.0.0.1", port) as c:
            fill(c.test.big)
        with RawConnection(port) as conn:
            conn.send(op_msg({"find": "big", "filter": long_filter(), "$db": "test"}, 9))
            with MongoClient("127.0.0.1", port) as c:
                assert wait_until(lambda: any(op["ns"] == "test.big" for op in
                                              c.admin.command({"currentOp": 1, "$all": True})["inprog"]))
            server.process.send_signal(signal.SIGTERM)
            assert server.process.wait(STOP_SECONDS) == 0
