"""Joins a read-only client can ask for hold a bounded amount of the server's memory and stop when
asked. A $lookup of a collection into itself, an equality join on a field of few values and a
$graphLookup down a long chain each multiply their input; the server refuses them with
ExceededMemoryLimit once what they hold passes internalQueryExecMaxBlockingSortBytes, and goes on
answering. A long walk through a graph stops at its maxTimeMS, at killOp and when its client goes.

The server runs as a process under `prlimit --as`, so that a join that grew without bound ends in
the test (the server refused memory, or died) instead of on the machine."""

import shutil
import threading

import pytest
from pymongo import MongoClient
from pymongo.errors import ExecutionTimeout, OperationFailure

from wire_harness import RawConnection, ServerProcess, op_msg, wait_until

pytestmark = pytest.mark.skipif(shutil.which("prlimit") is None, reason="needs prlimit")

# The server's address space in bytes (prlimit takes no suffixes): far above what it needs (a few
# hundred MB), far below what the joins below would take unbounded (tens of GB).
ADDRESS_SPACE = 3 << 30
# The most the server's resident memory may ever reach: the caches and one budget's worth (100 MiB
# of BSON) of a join, which takes several times that as documents in memory.
MAX_PEAK_RSS_MB = 2000
PEOPLE = 20_000
GROUPS = 100
CHAIN = 20_000
# The graph of the long walks: every document is linked under "a" and "b" and leads on to "b", so
# a walk from "a" takes each document once (its results stay small) and then, for each one it
# took, looks at all of them again under "b" (minutes of work).
HUB = 60_000
STOP_SECONDS = 60


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    server = ServerProcess(tmp_path_factory.mktemp("join-limits"), env={"MALLOC_ARENA_MAX": "2"})
    server.command = ["prlimit", f"--as={ADDRESS_SPACE}", *server.command]
    with server:
        with MongoClient("127.0.0.1", server.port) as c:
            c.app.people.insert_many([{"_id": i, "g": i % GROUPS, "pad": "x" * 100} for i in range(PEOPLE)])
            c.app.chain.insert_many([{"_id": i, "next": i + 1} for i in range(CHAIN)])
            c.app.hub.insert_many([{"_id": i, "v": ["a", "b"], "w": "b"} for i in range(HUB)])
        yield server


def client_of(server):
    return MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=10000, socketTimeoutMS=None)


def status_mb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field)) // 1024


SELF_JOIN = [{"$lookup": {"from": "people", "pipeline": [], "as": "everyone"}}, {"$unwind": "$everyone"}]
GROUP_JOIN = [{"$lookup": {"from": "people", "localField": "g", "foreignField": "g", "as": "same"}}]
CHAIN_WALK = [{"$graphLookup": {"from": "chain", "startWith": "$next", "connectFromField": "next",
                                "connectToField": "_id", "as": "rest"}}]
JOIN_IN_FACET = [{"$facet": {"joined": GROUP_JOIN}}]


@pytest.mark.parametrize("collection, pipeline, stage", [
    ("people", SELF_JOIN, "$lookup"),
    ("people", GROUP_JOIN, "$lookup"),
    ("chain", CHAIN_WALK, "$graphLookup"),
    ("people", JOIN_IN_FACET, "$lookup"),
    ("absent", [{"$unionWith": "people"}, *GROUP_JOIN], "$lookup"),
], ids=["self $lookup then $unwind", "equality $lookup", "$graphLookup chain", "$lookup in $facet",
        "$unionWith then $lookup on no collection"])
def test_a_multiplying_join_is_refused_and_the_server_answers_on(server, collection, pipeline, stage):
    with client_of(server) as c:
        with pytest.raises(OperationFailure) as info:
            list(c.app[collection].aggregate(pipeline))
        assert info.value.code == 146, info.value.details
        assert info.value.details["codeName"] == "ExceededMemoryLimit"
        assert info.value.details["errmsg"].startswith(stage + " requires ")
    with client_of(server) as fresh:
        assert fresh.admin.command("ping")["ok"] == 1.0
    assert status_mb(server.pid, "VmHWM") < MAX_PEAK_RSS_MB


MULTIPLIED = {"$unwind": "$arr"}


@pytest.mark.parametrize("collection, pipeline", [
    ("wide", [{"$sort": {"_id": 1}}, MULTIPLIED]),
    ("wide", [{"$sort": {"_id": 1}}, MULTIPLIED, {"$out": "written"}]),
    ("absent", [{"$unionWith": "wide"}, MULTIPLIED]),
    ("absent", [{"$unionWith": "wide"}, MULTIPLIED, {"$merge": "written"}]),
], ids=["after a $sort", "then $out", "$unionWith on no collection", "then $merge on no collection"])
def test_results_multiplied_after_the_last_blocking_stage_stop_at_what_a_cursor_keeps(
        server, collection, pipeline):
    """An $unwind after a blocking stage (or a join read into a collection that does not exist,
    whose results are gathered whole) makes a copy of a 1 MB document per element: 4 GB of
    results, of which the server computes only what a cursor could keep (512 MiB) before it
    refuses them, keeping nothing and writing nothing. Run three times over, a request's count
    must go back when it is refused: one left behind would fill what all requests at once may
    hold (1 GiB) and turn the later refusals into refusals for a full server."""
    with client_of(server) as c:
        c.app.wide.replace_one({"_id": 1}, {"pad": "x" * 1_000_000, "arr": list(range(4000))},
                               upsert=True)
        for _ in range(3):
            with pytest.raises(OperationFailure) as info:
                list(c.app[collection].aggregate(pipeline))
            assert info.value.code == 146, info.value.details
            assert "too large to keep" in info.value.details["errmsg"]
        assert "written" not in c.app.list_collection_names()
        assert "absent" not in c.app.list_collection_names()
        # The same pipeline asking for less is answered in full.
        few = [stage for stage in pipeline if "$out" not in stage and "$merge" not in stage]
        assert len(list(c.app[collection].aggregate([*few, {"$limit": 300}]))) == 300
    with client_of(server) as fresh:
        assert fresh.admin.command("ping")["ok"] == 1.0
    assert status_mb(server.pid, "VmHWM") < MAX_PEAK_RSS_MB


def at_once(server, clients, run):
    """What `run(client)` gives in each of `clients` threads started together, each with a client
    of its own: its value, or the (code, errmsg) of the OperationFailure it raised."""
    start = threading.Barrier(clients)
    outcomes = []

    def one():
        with client_of(server) as c:
            start.wait()
            try:
                outcomes.append(run(c))
            except OperationFailure as failure:
                outcomes.append((failure.code, failure.details["errmsg"]))

    threads = [threading.Thread(target=one) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return outcomes


def test_results_computed_at_once_share_one_bound_for_the_server(server):
    """Four clients each computing 400 results of 1 MB (slowly: a $reduce of 13,000 numbers per
    result) want 1.6 GB at once, past what the server holds for all of them (1 GiB): the ones
    that would pass it are refused for the server as a whole while the others are answered (a
    refused one gives its room back at once, so the others are not refused with it), and once
    they are done a single client is answered in full again."""
    spin = {"$reduce": {"input": "$spin", "initialValue": 0, "in": {"$add": ["$$value", 1]}}}
    pipeline = [{"$sort": {"_id": 1}}, {"$unwind": "$arr"}, {"$addFields": {"spun": spin}},
                {"$unset": "spin"}]
    with client_of(server) as c:
        c.app.slow.insert_one({"_id": 1, "pad": "x" * 1_000_000, "arr": list(range(400)),
                               "spin": list(range(13_000))})
    clients = 4

    def compute(c):
        c.app.slow.aggregate(pipeline, batchSize=1).close()
        return "answered"

    outcomes = at_once(server, clients, compute)
    refused = [outcome for outcome in outcomes if outcome != "answered"]
    assert refused and len(refused) < clients, outcomes
    for code, text in refused:
        assert code == 146 and "for all clients at once" in text, outcomes
    with client_of(server) as c:
        c.app.slow.aggregate(pipeline, batchSize=1).close()
        assert c.admin.command("ping")["ok"] == 1.0
    assert status_mb(server.pid, "VmHWM") < MAX_PEAK_RSS_MB


def test_blocking_stages_of_many_clients_share_one_bound_for_the_server(server):
    """24 clients each run a $bucketAuto over 84 MB of documents (within its own limit of 100 MiB),
    which holds its whole input until it has read it: 2 GB at once, past what the blocking stages
    of all clients may hold together (1 GiB). The ones that would pass it are refused for the
    server as a whole, never all of them (a refused one gives its room back at once), the others
    are answered in full, and the server's memory stays near the bound."""
    pipeline = [{"$bucketAuto": {"groupBy": "$_id", "buckets": 1}}]
    with client_of(server) as c:
        c.app.held.insert_many([{"_id": i, "pad": "x" * 1_050_000} for i in range(80)])
    clients = 24

    def bucket(c):
        [result] = c.app.held.aggregate(pipeline)
        return result["count"]

    outcomes = at_once(server, clients, bucket)
    answered = [outcome for outcome in outcomes if outcome == 80]
    refused = [outcome for outcome in outcomes if outcome != 80]
    assert len(outcomes) == clients and answered and refused, outcomes
    for code, text in refused:
        assert code == 146 and text.startswith("$bucketAuto cannot hold its documents: the "
                                               "queries running at once would hold more than "
                                               "1024 MB together"), outcomes
    with client_of(server) as c:
        [result] = c.app.held.aggregate(pipeline)
        assert result["count"] == 80
        c.app.held.drop()
    assert status_mb(server.pid, "VmHWM") < MAX_PEAK_RSS_MB


LONG_WALK = [{"$limit": 1}, {"$graphLookup": {"from": "hub", "startWith": "a", "connectFromField": "w",
                                               "connectToField": "v", "as": "all"}}]


# Reading the graph takes a fraction of this; the walk, minutes: a walk seen running this long is
# walking, past the reads that always asked whether to stop.
WALKING_MICROS = 3_000_000


def walk_ops(admin, running_micros=0):
    return [op for op in admin.admin.command({"currentOp": 1, "$all": True})["inprog"]
            if op.get("ns") == "app.hub" and op.get("op") == "query"
            and op.get("microsecs_running", 0) >= running_micros]


def test_max_time_ms_stops_a_long_graph_walk(server):
    outcome = {}

    def walk():
        with client_of(server) as c:
            try:
                list(c.app.hub.aggregate(LONG_WALK, maxTimeMS=300))
            except ExecutionTimeout as e:
                outcome["error"] = e

    worker = threading.Thread(target=walk)
    worker.start()
    worker.join(STOP_SECONDS)
    assert not worker.is_alive(), "the walk went on past its maxTimeMS"
    assert outcome["error"].code == 50


def test_kill_op_stops_a_long_graph_walk(server):
    outcome = {}

    def walk():
        with client_of(server) as c:
            try:
                list(c.app.hub.aggregate(LONG_WALK))
            except OperationFailure as e:
                outcome["error"] = e

    worker = threading.Thread(target=walk)
    worker.start()
    with client_of(server) as admin:
        ops = wait_until(lambda: walk_ops(admin, WALKING_MICROS), timeout=STOP_SECONDS)
        assert ops, "the walk never showed in the operation list"
        admin.admin.command("killOp", op=ops[0]["opid"])
        worker.join(STOP_SECONDS)
        assert not worker.is_alive(), "the killed walk went on"
        assert outcome["error"].code == 11601
        assert wait_until(lambda: not walk_ops(admin), timeout=STOP_SECONDS)


def test_a_long_graph_walk_stops_when_its_client_goes(server):
    with client_of(server) as admin:
        with RawConnection(server.port) as conn:
            conn.send(op_msg({"aggregate": "hub", "pipeline": LONG_WALK, "cursor": {}, "$db": "app"}))
            assert wait_until(lambda: walk_ops(admin, WALKING_MICROS), timeout=STOP_SECONDS), \
                "the walk never started"
        assert wait_until(lambda: not walk_ops(admin), timeout=STOP_SECONDS), "the walk went on for nobody"
