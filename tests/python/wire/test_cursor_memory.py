"""What cursors may keep. List cursors: the documents of all of them together are bounded (512 MiB
as the registry counts them), so abandoned cursors cannot fill the server's memory; the documents
of those tests share one 1 MiB string, so the registry counts far more than the test allocates.
A find whose plan cannot stream holds its matches from the start, and counts them too. A full
table takes room from the owner (login, or connection without logins) that holds the most cursors,
and past the bound an owner's new cursors push out its own first, never another's while it has
its own to give.

A sorted find keeps at most internalQueryExecMaxBlockingSortBytes of BSON while it sorts (the
tests lower it so a few thousand small documents pass it): with a limit only the best skip + limit
documents, without one it spills unless allowDiskUse is false, and is refused then. The blocking
stages of an aggregate keep as much: $sort and $group spill the same way, the others are
refused."""

import contextlib
import os
import random

import pytest
from pymongo.errors import OperationFailure

import nimbat._ffi_manifest as manifest
import nimbat._nimbat_core as core

from nimbat.serve import make_services
from wire_harness import RawConnection, raw_login, running_server, wait_until

MIB_TEXT = "x" * (1 << 20)
QUERY_EXCEEDED_MEMORY_LIMIT = 292


def result(mib):
    """A result the registry counts as about `mib` MiB."""
    return [{"_id": i, "p": MIB_TEXT} for i in range(mib)]


def test_new_cursors_push_out_the_least_recently_used_once_the_kept_documents_pass_the_bound():
    registry = core.CursorRegistry()
    first, _ = registry.create("app.c", result(200), 1)
    second, _ = registry.create("app.c", result(200), 1)
    assert registry.get_more(first, 1)[0] == first  # now the second is the least recently used
    third, _ = registry.create("app.c", result(200), 1)
    assert registry.get_more(second, 1) == (None, None)
    assert registry.get_more(first, 1)[0] == first and registry.get_more(third, 1)[0] == third


def test_a_result_too_large_to_keep_is_refused_and_nothing_is_pushed_out():
    registry = core.CursorRegistry()
    kept, _ = registry.create("app.c", result(10), 1)
    with pytest.raises(RuntimeError, match="too large to keep for a cursor"):
        registry.create("app.c", result(600), 1)
    assert registry.get_more(kept, 1)[0] == kept


def test_a_full_cursor_table_takes_room_from_the_connection_holding_the_most_cursors(tmp_path):
    services = make_services()
    services["cursor_registry"] = core.CursorRegistry(max_cursors=8)
    with running_server(tmp_path, services=services) as server, \
            RawConnection(server.port) as victim, RawConnection(server.port) as flooder:
        run(victim, {"insert": "c", "documents": [{"_id": i} for i in range(10)]})
        find = {"find": "c", "batchSize": 1}
        kept = [run(victim, find)["cursor"]["id"] for _ in range(3)]
        flood = [run(flooder, find)["cursor"]["id"] for _ in range(20)]

        def alive(conn, cursor_id):
            reply = run(conn, {"getMore": cursor_id, "collection": "c", "batchSize": 1})
            assert reply["ok"] == 1 or reply["codeName"] == "CursorNotFound"
            return reply["ok"] == 1

        assert [alive(victim, c) for c in kept] == [True] * 3
        # The flooder's five newest fill the table beside the victim's three.
        assert [alive(flooder, c) for c in flood] == [False] * 15 + [True] * 5


# --- each owner's share of the memory ------------------------------------------------------------

@contextlib.contextmanager
def two_owners(data_dir, owners):
    """A server and two raw connections, "root" and "flooder": two logins of a server that requires
    them, or two connections of one that does not."""
    saved = dict(manifest._USER_STORE)
    try:
        if owners == "login":
            with running_server(data_dir) as plain, RawConnection(plain.port) as conn:
                for user, roles in (("root", [{"role": "root", "db": "admin"}]),
                                    ("flooder", [{"role": "read", "db": "app"}])):
                    conn.command({"createUser": user, "pwd": user + "pw", "roles": roles, "$db": "admin"})
        with running_server(data_dir, auth_required=owners == "login") as server, \
                RawConnection(server.port) as root, RawConnection(server.port) as flooder:
            if owners == "login":
                assert raw_login(root, "root", "rootpw", "admin")["ok"] == 1.0
                assert raw_login(flooder, "flooder", "flooderpw", "admin")["ok"] == 1.0
            yield server, root, flooder
    finally:
        manifest._USER_STORE.clear()
        manifest._USER_STORE.update(saved)


@pytest.mark.parametrize("owners", ["connection", "login"])
def test_an_owners_new_cursors_push_out_its_own_never_anothers(tmp_path, owners):
    with two_owners(tmp_path, owners) as (server, root, flooder):
        run(root, {"insert": "c", "documents": [{"_id": i, "p": "x" * 1000} for i in range(2000)]})
        sort = {"find": "c", "sort": {"p": 1}, "batchSize": 1}  # holds its sorted result: about 2 MiB
        kept = run(root, {**sort, "filter": {"_id": {"$lt": 3}}})["cursor"]["id"]
        # Leaves room for one more sorted result, not two.
        big, _ = server.services["cursor_registry"].create("app.other", result(509), 1)
        floods = [run(flooder, sort)["cursor"]["id"] for _ in range(2)]

        def alive(conn, cursor_id):
            reply = run(conn, {"getMore": cursor_id, "collection": "c", "batchSize": 1})
            assert reply["ok"] == 1 or reply["codeName"] == "CursorNotFound", reply
            return reply["ok"] == 1

        assert alive(root, kept)
        assert [alive(flooder, c) for c in floods] == [False, True]
        assert server.services["cursor_registry"].get_more(big, 1)[0] == big


# --- finds whose plan cannot stream --------------------------------------------------------------

PADDED = 2000  # documents of about 1 KiB: about 2 MiB of BSON held by an unstreamed find


@pytest.mark.parametrize("index, held_filter", [
    ([("a", 1)], {"$or": [{"a": {"$gte": 0}}, {"a": {"$lt": 0}}]}),  # an index union
    ([("w", "text")], {"$text": {"$search": "word"}}),
    ([("loc", "2dsphere")], {"loc": {"$geoWithin": {"$centerSphere": [[0, 0], 1]}}}),
])
def test_a_find_whose_plan_cannot_stream_counts_its_matches_against_the_bound(
        server, mongo, raw, index, held_filter):
    mongo.app.c.insert_many([{"_id": i, "a": i, "w": "word", "p": "x" * 1000,
                              "loc": [i % 10 / 100, 0.5]}
                             for i in range(PADDED)])
    mongo.app.c.create_index(index)
    held = run(raw, {"find": "c", "filter": held_filter, "batchSize": 1})["cursor"]["id"]
    streamed = run(raw, {"find": "c", "filter": {"_id": {"$gte": 0}}, "batchSize": 1})
    # Leaves less than the held find's matches for every other cursor: the least recently used
    # (the held find) has to go to make room, and the streamed find, which holds nothing, stays.
    server.services["cursor_registry"].create("app.other", result(511), 1)
    gone = run(raw, {"getMore": held, "collection": "c"})
    assert gone["ok"] == 0 and gone["codeName"] == "CursorNotFound"
    more = run(raw, {"getMore": streamed["cursor"]["id"], "collection": "c", "batchSize": 1})
    assert more["cursor"]["nextBatch"] == [mongo.app.c.find_one({"_id": 1})]


# --- sorted finds ---------------------------------------------------------------------------------

N = 3000
SORT_LIMIT = 10_000  # bytes of BSON: about 75 of the documents below, a fortieth of them


@pytest.fixture
def docs(mongo):
    """N documents of about 130 bytes whose `k` is a small integer, None or missing."""
    rnd = random.Random(7)
    made = []
    for i in range(N):
        doc = {"_id": i, "p": "x" * 100}
        roll = rnd.random()
        if roll < 0.8:
            doc["k"] = rnd.randint(0, 40)
        elif roll < 0.9:
            doc["k"] = None
        made.append(doc)
    mongo.app.c.insert_many(made)
    mongo.admin.command("setParameter", 1, internalQueryExecMaxBlockingSortBytes=SORT_LIMIT)
    return made


def python_sorted(docs, direction):
    """The find's order by k then _id: a missing k or None before every number (after when
    descending)."""
    def key(doc):
        k = doc.get("k")
        present, value = (k is not None), (k if k is not None else 0)
        return (present, value, doc["_id"]) if direction > 0 else (-present, -value, doc["_id"])
    return sorted(docs, key=key)


def ids(found):
    return [doc["_id"] for doc in found]


@pytest.fixture
def raw(server):
    with RawConnection(server.port) as conn:
        yield conn


def run(raw, doc):
    return raw.command({**doc, "$db": "app"}).doc


def drain(raw, reply, batch_size):
    """Every document of a cursor reply and its getMores, and the number of batches."""
    found, batches = list(reply["cursor"]["firstBatch"]), 1
    cursor_id = reply["cursor"]["id"]
    while cursor_id:
        more = run(raw, {"getMore": cursor_id, "collection": "c", "batchSize": batch_size})
        found += more["cursor"]["nextBatch"]
        cursor_id = more["cursor"]["id"]
        batches += 1
    return found, batches


def refused_for_memory(reply):
    return (reply["ok"] == 0 and reply["code"] == QUERY_EXCEEDED_MEMORY_LIMIT
            and reply["codeName"] == "QueryExceededMemoryLimitNoDiskUseAllowed"
            and str(SORT_LIMIT) in reply["errmsg"] and "allowDiskUse" in reply["errmsg"])


@pytest.mark.parametrize("direction, skip, limit", [
    (1, 0, 10),
    (-1, 0, 10),
    (1, 37, 20),         # into a run of equal values
    (-1, 40, 20),        # skip + limit kept, still within the memory limit
    (1, 0, 1),
])
def test_a_sort_with_a_limit_keeps_only_the_best_documents_and_is_never_refused(
        mongo, raw, docs, direction, skip, limit):
    assert refused_for_memory(run(raw, {"find": "c", "sort": {"k": direction, "_id": 1},
                                        "allowDiskUse": False}))
    found = mongo.app.c.find().sort([("k", direction), ("_id", 1)]).skip(skip).limit(limit)
    assert ids(found) == ids(python_sorted(docs, direction)[skip:skip + limit])


def test_a_sort_past_the_memory_limit_spills_unless_disk_use_is_refused(mongo, raw, docs):
    command = {"find": "c", "sort": {"k": -1, "_id": 1}, "batchSize": 64}
    assert refused_for_memory(run(raw, {**command, "allowDiskUse": False}))
    # Spilled in runs of about 75 documents, which are merged into one once there are 32; the
    # find spills when it does not say, as when it says allowDiskUse: true.
    for spilling in (command, {**command, "allowDiskUse": True}):
        found, batches = drain(raw, run(raw, spilling), 64)
        assert ids(found) == ids(python_sorted(docs, -1)) and batches == -(-N // 64)
    # Equal documents leave the runs in the order the sort in memory gives them.
    by_k = {"find": "c", "sort": {"k": 1}, "batchSize": 100}
    spilled, _ = drain(raw, run(raw, by_k), 100)
    mongo.admin.command("setParameter", 1, internalQueryExecMaxBlockingSortBytes=104857600)
    in_memory, _ = drain(raw, run(raw, {**by_k, "allowDiskUse": False}), 100)
    assert ids(spilled) == ids(in_memory) and sorted(ids(in_memory)) == list(range(N))
    mongo.admin.command("setParameter", 1, internalQueryExecMaxBlockingSortBytes=SORT_LIMIT)
    # A limit whose documents pass the memory limit spills as well.
    found, _ = drain(raw, run(raw, {**command, "limit": 1000, "skip": 5}), 64)
    assert ids(found) == ids(python_sorted(docs, -1)[5:1005])
    assert refused_for_memory(run(raw, {**command, "limit": 1000, "allowDiskUse": False}))


def test_a_sort_spilled_a_document_at_a_time_merges_its_runs_in_order(mongo, raw, docs):
    # Every document is a run of its own: runs are merged 32 at a time, and those merged runs
    # again, so the stable order has to survive two generations of merges.
    mongo.admin.command("setParameter", 1, internalQueryExecMaxBlockingSortBytes=1)
    command = {"find": "c", "sort": {"k": 1}, "batchSize": 500}
    refused = run(raw, {**command, "allowDiskUse": False})
    assert refused["ok"] == 0 and refused["code"] == QUERY_EXCEEDED_MEMORY_LIMIT
    found, _ = drain(raw, run(raw, command), 500)
    mongo.admin.command("setParameter", 1, internalQueryExecMaxBlockingSortBytes=104857600)
    in_memory, _ = drain(raw, run(raw, command), 500)
    assert ids(found) == ids(in_memory) and len(found) == N


def test_paths_that_reach_one_large_value_are_counted_as_the_sort_holds_them(mongo, raw):
    # Each path below reaches the same 1 MiB value: a sort by many of them holds a copy per path.
    # Past what one document's values may hold (16 MiB, the memory limit being lower) the sort is
    # refused, as no spilling could help; the server goes on.
    mongo.app.big.insert_many([{"_id": i, "arr": [{"big": "x" * (1 << 20)}]} for i in range(2)])
    mongo.admin.command("setParameter", 1, internalQueryExecMaxBlockingSortBytes=10 << 20)
    try:
        paths = ["arr." + "0" * n for n in range(1, 21)]
        refused = run(raw, {"find": "big", "sort": {p: 1 for p in paths}})
        assert (refused["ok"], refused["codeName"]) == (0, "ExceededMemoryLimit")
        assert str(16 << 20) in refused["errmsg"] and "values one document" in refused["errmsg"]
        fewer = run(raw, {"find": "big", "sort": {p: -1 for p in paths[:12]}, "projection": {"_id": 1}})
        assert fewer["cursor"]["firstBatch"] == [{"_id": 0}, {"_id": 1}]
        assert run(raw, {"ping": 1})["ok"] == 1.0
    finally:
        mongo.admin.command("setParameter", 1, internalQueryExecMaxBlockingSortBytes=104857600)


def open_spill_files(directory):
    """The files of `directory` this process holds open (spill files are unlinked once written)."""
    held = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        held += target.startswith(str(directory) + "/")
    return held


def test_kill_cursors_lets_go_of_a_spilled_sort(mongo, raw, docs, tmp_path, monkeypatch):
    spill = tmp_path / "spill"
    spill.mkdir()
    monkeypatch.setenv("TMPDIR", str(spill))
    reply = run(raw, {"find": "c", "sort": {"k": 1}, "batchSize": 10, "allowDiskUse": True})
    cursor_id = reply["cursor"]["id"]
    assert cursor_id and open_spill_files(spill) > 0
    killed = run(raw, {"killCursors": "c", "cursors": [cursor_id]})
    # Answered without the GIL, the kill leaves the cursor's files to the registry's releaser.
    assert killed["cursorsKilled"] == [cursor_id]
    assert wait_until(lambda: open_spill_files(spill) == 0)
    gone = run(raw, {"getMore": cursor_id, "collection": "c"})
    assert gone["ok"] == 0 and gone["codeName"] == "CursorNotFound"


# --- aggregates -----------------------------------------------------------------------------------

@pytest.mark.parametrize("pipeline", [
    [{"$sort": {"k": -1, "_id": 1}}],
    [{"$group": {"_id": "$k", "n": {"$sum": 1}, "ids": {"$push": "$_id"}}}, {"$sort": {"_id": 1}}],
])
def test_an_aggregate_spills_its_sort_and_group_unless_disk_use_is_refused(
        mongo, raw, docs, pipeline):
    command = {"aggregate": "c", "pipeline": pipeline, "cursor": {"batchSize": 500}}
    mongo.admin.command("setParameter", 1, internalQueryExecMaxBlockingSortBytes=104857600)
    in_memory, _ = drain(raw, run(raw, {**command, "allowDiskUse": False}), 500)
    assert sorted(doc["_id"] for doc in docs) == sorted(
        i for doc in in_memory for i in doc.get("ids", [doc["_id"]]))
    mongo.admin.command("setParameter", 1, internalQueryExecMaxBlockingSortBytes=SORT_LIMIT)
    for spilling in (command, {**command, "allowDiskUse": True}):
        assert drain(raw, run(raw, spilling), 500)[0] == in_memory
    refused = run(raw, {**command, "allowDiskUse": False})
    assert (refused["ok"] == 0 and refused["code"] == QUERY_EXCEEDED_MEMORY_LIMIT
            and "allowDiskUse" in refused["errmsg"] and str(SORT_LIMIT) in refused["errmsg"])


@pytest.mark.parametrize("allow_disk_use", [None, True, False])
def test_an_aggregate_stage_that_cannot_spill_is_refused_past_the_memory_limit(
        raw, docs, allow_disk_use):
    command = {"aggregate": "c", "cursor": {},
               "pipeline": [{"$bucket": {"groupBy": "$_id", "boundaries": [0, 1000, 2000, N]}}]}
    if allow_disk_use is not None:
        command["allowDiskUse"] = allow_disk_use
    refused = run(raw, command)
    assert refused["ok"] == 0 and refused["codeName"] == "ExceededMemoryLimit"
    assert refused["code"] == 146 and "$bucket does not spill" in refused["errmsg"]
    # Under the limit the same stage runs.
    command["pipeline"].insert(0, {"$match": {"_id": {"$lt": 20}}})
    buckets = run(raw, command)["cursor"]["firstBatch"]
    assert buckets[0]["_id"] == 0 and sum(bucket["count"] for bucket in buckets) == 20
