"""A find answered by the connection threads without the GIL whose result goes on past its first batch
leaves a cursor that getMore continues without the GIL too: the dispatcher's replies and bookkeeping
for every form served that way, and whatever it does not read (a field only the dispatcher reads, a
cursor the dispatcher made, another namespace) goes the dispatcher's way, which continues such a
cursor as well. Limits, skips and batch sizes hand out what the dispatcher's cursors hand out; a
collection dropped between batches ends the cursor with QueryPlanKilled; many threads draining
cursors, and two connections pulling one cursor at once, get every document exactly once."""

import threading
import uuid

import bson
import pytest
from pymongo import MongoClient

from wire_harness import RawConnection, ask, dispatched_count, pull_together, unstamped

DISPATCHER = {"comment": "the dispatcher's way"}  # a field only the dispatcher reads
LSID = {"id": bson.Binary(uuid.UUID("12345678-1234-4234-9234-123456789abc").bytes, 4)}
COUNT = 250


def fill(mongo, count=COUNT):
    mongo.app.c.insert_many([{"_id": i, "k": i % 10, "s": "x" * (i % 7)} for i in range(count)])
    mongo.app.c.create_index("k")


def find(**fields):
    return {"find": "c", "batchSize": 10, **fields, "$db": "app"}


def get_more(cursor, **fields):
    return {"getMore": bson.Int64(cursor), "collection": "c", **fields, "$db": "app"}


def tallies(raw):
    status = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
    # A getMore's value is no collection name: the dispatcher files it under its database.
    top = raw.command({"top": 1, "$db": "admin"}).doc["totals"].get("app", {})
    return status["getmore"], status["command"], top.get("getmore", {}).get("count", 0)


def open_cursor(raw, command=None):
    reply = raw.command(command or find()).doc
    assert reply["cursor"]["id"] != 0
    return reply["cursor"]["id"]


# getMores of a cursor a native find left open: (the fields beside getMore and collection, whether
# the native way answers them).
FORMS = [
    ({}, True),
    ({"batchSize": 7}, True),
    ({"batchSize": bson.Int64(3)}, True),
    ({"batchSize": 0}, True),
    ({"batchSize": 1000}, True),
    ({"lsid": LSID}, True),
    ({"$readPreference": {"mode": "primary"}, "$clusterTime": {"clusterTime": bson.Timestamp(1, 1)}}, True),
    (DISPATCHER, False),
    ({"maxTimeMS": 1000}, False),
    ({"batchSize": 7.0}, False),
    ({"batchSize": -1}, False),
    ({"batchSize": None}, False),
]


@pytest.mark.parametrize("extra,native", FORMS)
def test_a_get_more_is_answered_and_counted_as_the_dispatcher_does(server, mongo, monkeypatch, extra, native):
    fill(mongo)
    mongo.close()  # its monitors' heartbeats would count as commands between the tallies
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        raw.command({**find(filter={"_id": -1}), **DISPATCHER})  # opens the collection's handle
        first, second = open_cursor(raw), open_cursor(raw)
        before = tallies(raw)
        # The same getMore of twin cursors, the dispatcher's way and then as asked.
        dispatched = ask(raw, get_more(first, **{**extra, **DISPATCHER}))
        middle = tallies(raw)
        answered_before = len(calls)
        answered = ask(raw, get_more(second, **extra))
        went_native = len(calls) == answered_before
        after = tallies(raw)
    assert went_native == native
    replies = [bson.decode(r[21:]) for r in (answered, dispatched)]
    if replies[0]["ok"] == 1.0:
        # Twin cursors: the replies differ by their cursor ids alone.
        assert unstamped(answered).replace(bson.Int64(second).to_bytes(8, "little", signed=True),
                                           bson.Int64(first).to_bytes(8, "little", signed=True)) \
            == unstamped(dispatched)
    else:
        assert unstamped(answered) == unstamped(dispatched)
    assert [a - m for a, m in zip(after, middle)] == [m - b for m, b in zip(middle, before)]
    if native:
        assert [a - m for a, m in zip(after, middle)] == [1, 3, 1]  # getMore, serverStatus, top


def drain(raw, reply, native=True):
    docs, cursor = list(reply["cursor"]["firstBatch"]), reply["cursor"]["id"]
    while cursor:
        more = raw.command(get_more(cursor, **({} if native else DISPATCHER))).doc
        assert more["ok"] == 1.0, more
        docs += more["cursor"]["nextBatch"]
        cursor = more["cursor"]["id"]
    return docs


@pytest.mark.parametrize("fields", [
    {},
    {"batchSize": 1},
    {"limit": 10},
    {"limit": 11},
    {"limit": 25, "skip": 3},
    {"skip": 245},
    {"filter": {"k": {"$in": [3, 7]}}, "batchSize": 4},
    {"filter": {"k": {"$gte": 8}}, "limit": 33},
    {"filter": {"$or": [{"k": 1}, {"s": "xx"}]}},  # a plan that reads every match when it opens
    {"filter": {"s": {"$regex": "^xxx"}}, "skip": 10, "limit": 50, "batchSize": 20},
    # The projection holds for every batch, whichever way it is pulled.
    {"projection": {"s": 1}, "batchSize": 7},
    {"projection": {"k": 0, "s": False}, "filter": {"k": {"$gte": 8}}, "limit": 33},
    # A sorted result is held whole: its cursor hands out the rest.
    {"sort": {"k": -1, "s": 1}, "batchSize": 7},
    {"sort": {"s": 1}, "filter": {"k": {"$lt": 5}}, "skip": 4, "limit": 60, "projection": {"s": 1}},
])
def test_a_native_cursor_hands_out_what_the_dispatchers_does(server, mongo, monkeypatch, fields):
    fill(mongo)
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        expected = drain(raw, raw.command({**find(**fields), **DISPATCHER}).doc, native=False)
        answered_before = len(calls)
        docs = drain(raw, raw.command(find(**fields)).doc)
        assert len(calls) == answered_before  # the find and every getMore
        # The dispatcher continues a native cursor as it continues its own.
        mixed = drain(raw, raw.command(find(**fields)).doc, native=False)
    assert docs == expected == mixed
    assert len({d["_id"] for d in docs}) == len(docs)


def test_a_cursor_is_continued_only_under_its_own_namespace(server, mongo):
    fill(mongo)
    mongo.app.other.insert_one({"_id": 1})
    with RawConnection(server.port) as raw:
        raw.command({**find(filter={"_id": -1}), **DISPATCHER})
        raw.command({"find": "other", "$db": "app"})
        cursor = open_cursor(raw)
        refused = raw.command({**get_more(cursor), "collection": "other"}).doc
        assert refused["ok"] == 0 and refused["code"] == 13
        # Refused, it is left as it was.
        rest = raw.command(get_more(cursor)).doc["cursor"]
        assert rest["id"] == 0 and len(rest["nextBatch"]) == COUNT - 10


def test_a_collection_dropped_between_batches_ends_the_cursor(server, mongo):
    fill(mongo)
    with RawConnection(server.port) as raw:
        raw.command({**find(filter={"_id": -1}), **DISPATCHER})
        cursor = open_cursor(raw)
        mongo.app.c.drop()
        mongo.app.c.insert_one({"_id": "new"})
        killed = raw.command(get_more(cursor)).doc
        assert killed["ok"] == 0 and killed["codeName"] == "QueryPlanKilled"
        gone = raw.command(get_more(cursor)).doc
        assert gone["ok"] == 0 and gone["codeName"] == "CursorNotFound"


def test_writes_between_batches_are_seen_as_a_parked_dispatcher_cursor_sees_them(server, mongo):
    fill(mongo)
    with RawConnection(server.port) as raw:
        raw.command({**find(filter={"_id": -1}), **DISPATCHER})
        cursors = [open_cursor(raw), open_cursor(raw, {**find(), **DISPATCHER})]
        mongo.app.c.delete_many({"_id": {"$in": [5, 99, 249]}})
        mongo.app.c.insert_many([{"_id": 998, "k": 0}, {"_id": 999, "k": 1}])
        native, dispatched = (drain(raw, {"cursor": {"id": c, "firstBatch": []}}) for c in cursors)
    assert native == dispatched
    ids = [d["_id"] for d in native]
    assert not {5, 99, 249} & set(ids) and {998, 999} <= set(ids)


def test_many_threads_draining_native_cursors_each_get_their_documents(server, mongo):
    fill(mongo, 2000)
    in_order = [d["_id"] for d in mongo.app.c.find({}, comment="the dispatcher's way")]
    failures = []

    def reader(t):
        try:
            with MongoClient("127.0.0.1", server.port, maxPoolSize=1) as client:
                for round_ in range(5):
                    k = (t + round_) % 10
                    ids = [d["_id"] for d in client.app.c.find({"k": k}, batch_size=7 + t)]
                    if sorted(ids) != [i for i in range(2000) if i % 10 == k]:
                        failures.append((t, round_, len(ids)))
                    docs = list(client.app.c.find({}, limit=150 + t))
                    if [d["_id"] for d in docs] != in_order[:150 + t]:
                        failures.append((t, round_, "limit"))
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append((t, repr(error)))

    threads = [threading.Thread(target=reader, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_two_connections_pulling_one_cursor_at_once_hand_out_each_document_once(server, mongo):
    fill(mongo, 5000)
    with RawConnection(server.port) as opener:
        opener.command({**find(filter={"_id": -1}), **DISPATCHER})
        cursor = open_cursor(opener, find(batchSize=1))
    seen, errors = pull_together(server.port, cursor, "c",
                                 prepare=lambda raw: raw.command({**find(filter={"_id": -1}), **DISPATCHER}))
    assert errors == []
    seen.append([0])  # the first batch held the document 0
    assert sorted(i for got in seen for i in got) == list(range(5000))
