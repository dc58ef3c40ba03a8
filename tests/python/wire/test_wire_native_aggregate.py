"""aggregate the connection threads answer without the GIL: the dispatcher's reply byte for byte
and its bookkeeping (opcounters, top, currentOp) for every form served that way, and whatever that
way does not serve (a field only the dispatcher reads, a stage it does not run, a collection the
connection has not opened, a pipeline whose run fails, a result document past the document limit,
an open transaction, profiling, auditing) goes the dispatcher's way with nothing counted twice.
A result past its first batch leaves a cursor whose getMores are answered without the GIL too and
hand out what the dispatcher's cursor for the same pipeline hands out: across batch sizes and the
bytes of a batch, with writes between batches, with a failure met part way, with the collection
dropped. Many PyMongo threads aggregating at once each get every document once (that aggregates are
answered while another thread holds the GIL is shown with the other requests served so)."""

import logging
import re
import struct
import threading
import time
import uuid

import bson
import pytest
from bson import json_util
from pymongo import MongoClient

import nimbat.audit as audit
from wire_harness import RawConnection, ask, dispatched_count, pull_together, unstamped

DISPATCHER = {"comment": "the dispatcher's way"}  # a field only the dispatcher reads
LSID = {"id": bson.Binary(uuid.UUID("12345678-1234-4234-9234-123456789abc").bytes, 4)}
COUNT = 250
MIB = 1 << 20


def fill(mongo, count=COUNT):
    mongo.app.c.insert_many([{"_id": i, "k": i % 10, "n": i, "s": "x" * (i % 7), "tags": [i % 3, "t"]}
                             for i in range(count)])
    mongo.app.c.create_index("k")
    # What the joins read: a chain of parents from 9 down to 0.
    mongo.app.other.insert_many([{"_id": k, "name": f"k{k}", "parent": k - 1} for k in range(10)])
    mongo.app.unopened.insert_many([{"_id": k, "u": k} for k in range(0, 10, 3)])


def aggregate(pipeline, coll="c", **fields):
    """An aggregate of `pipeline` (none when None) over app.`coll`, with `fields` beside it (a
    `cursor` among them replaces the empty one)."""
    command = {"aggregate": coll} if pipeline is None else {"aggregate": coll, "pipeline": pipeline}
    return {**command, "cursor": {}, **fields, "$db": "app"}


def get_more(cursor, coll="c", **fields):
    return {"getMore": bson.Int64(cursor), "collection": coll, **fields, "$db": "app"}


def open_collections(raw, *names):
    """The dispatcher's way reads each collection once: the connection then holds it open, which
    the native way reads through."""
    for name in names or ("c", "other"):
        raw.command({"find": name, "filter": {"_id": -1}, **DISPATCHER, "$db": "app"})


def reply_doc(message):
    return bson.decode(message[21:])  # after the header, the flag bits and the section kind


def answer(raw, command):
    return reply_doc(ask(raw, command))


# What differs between two answers to one command however they are made: the time an explain
# measured, the position a change stream reports.
VOLATILE = {"execution_time_micros", "executionTimeMillis", "executionTimeMillisEstimate",
            "executionTimeMicros", "postBatchResumeToken"}
CURSOR_IN_TEXT = re.compile(r"cursor id -?\d+")


def _steady(value):
    if isinstance(value, dict):
        return {k: _steady(v) for k, v in value.items() if k not in VOLATILE}
    if isinstance(value, list):
        return [_steady(v) for v in value]
    return value


def _has_volatile(value):
    if isinstance(value, dict):
        return bool(VOLATILE & value.keys()) or any(_has_volatile(v) for v in value.values())
    if isinstance(value, list):
        return any(_has_volatile(v) for v in value)
    return False


def comparable(message):
    """What two answers to one command share: the reply's bytes with its operationTime and
    clusterTime zeroed and the id of a cursor it leaves open made all ones (a closed one stays 0).
    A reply that holds a value made anew each time (an explain's times, a cursor's id in an error's
    text) is compared without it."""
    doc = reply_doc(message)
    cursor = doc.get("cursor", {}).get("id", 0)
    if _has_volatile(doc) or (doc["ok"] != 1.0 and CURSOR_IN_TEXT.search(doc.get("errmsg", ""))):
        doc["operationTime"] = doc["$clusterTime"]["clusterTime"] = bson.Timestamp(0, 0)
        if cursor:
            doc["cursor"]["id"] = bson.Int64(-1)
        if "errmsg" in doc:
            doc["errmsg"] = CURSOR_IN_TEXT.sub("cursor id <id>", doc["errmsg"])
        return bson.encode(_steady(doc))
    body = unstamped(message)
    if cursor:
        element = b"\x12id\x00"
        assert body.count(element + struct.pack("<q", cursor)) == 1
        body = body.replace(element + struct.pack("<q", cursor), element + b"\xff" * 8)
    return body


def outline(message):
    """A reply in short, to show where two lists of replies part: its error, or whether its cursor
    stays open and the _ids of its batch."""
    doc = reply_doc(message)
    if doc["ok"] != 1.0:
        return doc["codeName"]
    cursor = doc["cursor"]
    return bool(cursor["id"]), [d.get("_id") for d in cursor.get("firstBatch", cursor.get("nextBatch", []))]


def tallies(raw, ns):
    """The opcounters of queries, getMores and commands, and top's queries under `ns` and getMores
    under the database (a getMore's value is no collection name)."""
    status = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
    totals = raw.command({"top": 1, "$db": "admin"}).doc["totals"]
    top, in_db = totals.get(ns, {}), totals.get("app", {})
    return (status["query"], status["getmore"], status["command"], top.get("queries", {}).get("count", 0),
            in_db.get("getmore", {}).get("count", 0))


def moved(later, earlier):
    return [a - b for a, b in zip(later, earlier)]


def namespace(command):
    return f"app.{command['aggregate']}" if isinstance(command["aggregate"], str) else "app"


# Aggregates the native way answers.
NATIVE = [
    aggregate([]),
    aggregate(None),
    aggregate([], cursor={"batchSize": 1}),
    aggregate([], cursor={"batchSize": bson.Int64(7)}),
    aggregate([], cursor={"batchSize": 1000}),
    aggregate([{"$match": {"k": 3}}], allowDiskUse=True),
    aggregate([{"$sort": {"n": -1}}], allowDiskUse=False),
    aggregate([{"$match": {"k": {"$gte": 8}}}], lsid=LSID),
    aggregate([{"$match": {"k": 1}}], **{"$clusterTime": {"clusterTime": bson.Timestamp(1, 1)},
                                         "$readPreference": {"mode": "primary"}}),
    aggregate([{"$match": {"$or": [{"k": 1}, {"s": "xx"}], "tags": 2}}]),
    aggregate([{"$match": {"$expr": {"$gt": ["$n", {"$multiply": ["$k", 20]}]}}},
               {"$project": {"k": 1, "sum": {"$add": ["$n", "$k"]}}}]),
    aggregate([{"$addFields": {"h": {"$concat": ["$s", "!"]}}}, {"$unset": ["tags", "s"]}]),
    aggregate([{"$set": {"k2": {"$multiply": ["$k", 2]}}}, {"$project": {"tags": 0}}]),
    aggregate([{"$unwind": "$tags"}]),  # twice as many results as documents
    aggregate([{"$unwind": {"path": "$tags", "includeArrayIndex": "at"}}, {"$skip": 3}, {"$limit": 9}]),
    aggregate([{"$replaceRoot": {"newRoot": {"id": "$_id", "s": "$s"}}}]),
    aggregate([{"$replaceWith": {"$mergeObjects": [{"k": "$k"}, {"one": 1}]}}]),
    aggregate([{"$redact": {"$cond": [{"$eq": ["$k", 4]}, {"$literal": "$$PRUNE"}, {"$literal": "$$KEEP"}]}}]),
    aggregate([{"$skip": bson.Int64(240)}, {"$limit": bson.Int64(5)}]),
    aggregate([{"$skip": 0}, {"$limit": 1}]),
    aggregate([{"$sort": {"k": 1}}, {"$limit": 12}]),  # through the index on k
    aggregate([{"$sort": {"k": bson.Int64(-1), "n": -1.0}}]),
    aggregate([{"$group": {"_id": "$k", "count": {"$sum": 1}, "ids": {"$push": "$_id"}}}, {"$sort": {"_id": 1}}]),
    aggregate([{"$group": {"_id": {"$mod": ["$n", 150]}, "c": {"$count": {}}}}]),  # more groups than a batch
    aggregate([{"$match": {"k": 99}}, {"$count": "none"}]),
    aggregate([{"$count": "all"}]),
    aggregate([{"$sortByCount": "$s"}]),
    aggregate([{"$bucket": {"groupBy": "$n", "boundaries": [0, 50, 100, 200], "default": "other"}}]),
    aggregate([{"$bucketAuto": {"groupBy": "$n", "buckets": 4}}]),
    aggregate([{"$facet": {"byK": [{"$sortByCount": "$k"}, {"$sort": {"_id": 1}}],
                           "few": [{"$match": {"k": 2}}, {"$limit": 3}]}}]),
    aggregate([{"$sample": {"size": 1000}}, {"$sort": {"_id": 1}}]),  # every document, in _id order
    aggregate([{"$lookup": {"from": "other", "localField": "k", "foreignField": "_id", "as": "o"}}]),
    aggregate([{"$lookup": {"from": "other", "let": {"k": "$k"}, "as": "o", "pipeline": [
        {"$match": {"$expr": {"$eq": ["$_id", "$$k"]}}}, {"$project": {"name": 1}}]}}, {"$limit": 20}]),
    aggregate([{"$match": {"n": {"$lt": 5}}}, {"$graphLookup": {
        "from": "other", "startWith": "$k", "connectFromField": "parent", "connectToField": "_id", "as": "chain"}}]),
    aggregate([{"$unionWith": {"coll": "other", "pipeline": [{"$sort": {"_id": -1}}]}}]),
    aggregate([{"$setWindowFields": {"partitionBy": "$k", "sortBy": {"n": 1}, "output": {
        "running": {"$sum": "$n", "window": {"documents": ["unbounded", "current"]}}}}}]),
    # Results exactly as long as the batch, streamed and computed whole.
    aggregate([{"$limit": 20}], cursor={"batchSize": 20}),
    aggregate([{"$sort": {"n": 1}}, {"$limit": 20}], cursor={"batchSize": 20}),
    aggregate([{"$match": {"k": 99}}]),
    aggregate([], coll="other"),
]

# Aggregates the dispatcher answers: a field only it reads, a batch size it reads otherwise or
# refuses, a stage or a stage's value the native way does not run (at the top or in a nested
# pipeline), a collection that is not there, a pipeline whose run fails.
DISPATCHED = [
    aggregate([], **DISPATCHER),
    aggregate([], hint={"_id": 1}),
    aggregate([{"$match": {"k": 2}}], explain=True),
    aggregate([], maxTimeMS=60000),
    aggregate([], let={"x": 1}),
    aggregate([], collation={"locale": "simple"}),
    aggregate([], readConcern={"level": "local"}),
    aggregate([], writeConcern={"w": 1}),
    aggregate([], bypassDocumentValidation=True),
    aggregate([], cursor={"batchSize": 0}),
    aggregate([], cursor={"batchSize": 5.0}),
    aggregate([], cursor={"batchSize": -1}),
    {"aggregate": 1, "pipeline": [{"$documents": [{"a": 1}]}], "cursor": {}, "$db": "app"},
    aggregate([{"$documents": [{"a": 1}]}]),
    aggregate([{"$match": {"k": 1}}, {"$out": "copy"}]),
    aggregate([{"$match": {"k": 1}}, {"$merge": {"into": "copy"}}]),
    aggregate([{"$collStats": {"count": {}}}]),
    aggregate([{"$indexStats": {}}]),
    aggregate([{"$changeStream": {}}]),
    aggregate([{"$geoNear": {"near": [0, 0], "distanceField": "d"}}]),
    aggregate([{"$densify": {"field": "n", "range": {"step": 1, "bounds": "full"}}}]),
    aggregate([{"$sort": {"score": {"$meta": "textScore"}}}]),
    aggregate([{"$sort": {"$natural": -1}}, {"$limit": 3}]),
    aggregate([{"$sort": {"k": 2}}]),
    aggregate([{"$limit": 5.0}]),
    aggregate([{"$skip": 2.0}]),
    aggregate([{"$limit": 0}]),
    aggregate([{"$skip": -1}]),
    aggregate([{"$match": {"$where": "true"}}]),
    aggregate([{"$match": {"k": {"$bogus": 1}}}]),
    aggregate([{"$facet": {"a": [{"$limit": 2.0}]}}]),
    aggregate([{"$lookup": {"from": "other", "pipeline": [{"$sort": {"$natural": 1}}], "as": "o"}}]),
    aggregate([{"$unionWith": {"coll": "other", "pipeline": [{"$out": "copy"}]}}]),
    aggregate([], coll="missing"),
    aggregate([{"$project": {"x": {"$toInt": 1e20}}}]),
    aggregate([{"$sort": {"n": 1}}, {"$project": {"x": {"$toInt": 1e20}}}]),
    aggregate([{"$replaceRoot": {"newRoot": "$k"}}]),
]

# Joins of a collection that is not there, or that the connection has not opened: either way may
# answer them, with the same reply.
EITHER = [
    aggregate([{"$lookup": {"from": "missing", "localField": "k", "foreignField": "_id", "as": "o"}}, {"$limit": 3}]),
    aggregate([{"$unionWith": "missing"}, {"$skip": 245}]),
    aggregate([{"$lookup": {"from": "unopened", "localField": "k", "foreignField": "_id", "as": "o"}}]),
    aggregate([{"$facet": {"u": [{"$unionWith": "unopened"}, {"$count": "n"}]}}]),
]


def label(command):
    """A test id that shows the aggregate's fields."""
    shown = {k: v for k, v in command.items() if k != "$db" and (k, v) != ("aggregate", "c")}
    return json_util.dumps(shown)[:150]


WAYS = [(c, True, "native") for c in NATIVE] + [(c, False, "dispatched") for c in DISPATCHED] \
    + [(c, None, "either") for c in EITHER]


@pytest.mark.parametrize("command,native", [w[:2] for w in WAYS], ids=[f"{w[2]} {label(w[0])}" for w in WAYS])
def test_an_aggregate_is_answered_and_counted_as_the_dispatcher_does(server, mongo, monkeypatch, command, native):
    fill(mongo)
    mongo.close()  # its monitors' heartbeats would count as commands between the tallies
    ns = namespace(command)
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        open_collections(raw)
        before = tallies(raw, ns)
        dispatched = ask(raw, {**command, **DISPATCHER})
        middle = tallies(raw, ns)
        answered_before = len(calls)
        answered = ask(raw, command)
        went_native = len(calls) == answered_before
        after = tallies(raw, ns)
    assert native is None or went_native == native
    assert comparable(answered) == comparable(dispatched)
    # Each pair of tallies counts one aggregate, one serverStatus and one top on either way.
    assert moved(after, middle) == moved(middle, before)
    if native:
        assert reply_doc(answered)["ok"] == 1.0
        assert moved(after, middle) == [1, 0, 3, 1, 0]


def replies_of(raw, command, native=(True, True), batch=None):
    """The replies (as bytes) to `command` and to the getMores that drain the cursor it leaves,
    each way as `native` says for the aggregate and for the getMores; `batch` is the getMores'
    batchSize."""
    way = [{} if n else DISPATCHER for n in native]
    replies = [ask(raw, {**command, **way[0]})]
    cursor = reply_doc(replies[0])["cursor"]["id"]
    while cursor:
        replies.append(ask(raw, get_more(cursor, command["aggregate"], **({"batchSize": batch} if batch else {}),
                                         **way[1])))
        more = reply_doc(replies[-1])
        assert more["ok"] == 1.0, more
        cursor = more["cursor"]["id"]
    return replies


def documents(replies):
    docs = []
    for message in replies:
        cursor = reply_doc(message)["cursor"]
        docs += cursor.get("firstBatch", cursor.get("nextBatch"))
    return docs


# Pipelines streamed and computed whole, the batch size of the aggregate and of its getMores (None:
# the rest at once), and how many results they have (None: as many as the dispatcher's).
PIPELINES = [
    ([], 101, 50, COUNT),
    ([{"$match": {"k": {"$in": [1, 3]}}}, {"$project": {"k": 1, "twice": {"$multiply": ["$n", 2]}}}], 7, 9, 50),
    ([{"$unwind": "$tags"}], 101, None, 2 * COUNT),
    ([{"$addFields": {"h": {"$concat": ["$s", "!"]}}}, {"$unset": "s"}, {"$skip": 7}, {"$limit": 150}], 40, 40, 150),
    ([{"$replaceWith": {"id": "$_id", "k": "$k"}},
      {"$redact": {"$cond": [{"$lt": ["$k", 5]}, {"$literal": "$$KEEP"}, {"$literal": "$$PRUNE"}]}}],
     1, 30, 125),
    ([{"$sort": {"k": -1, "n": 1}}], 101, 100, COUNT),
    ([{"$sort": {"k": 1}}, {"$limit": 120}], 50, 50, 120),  # through the index on k
    ([{"$group": {"_id": {"$mod": ["$n", 150]}, "ids": {"$push": "$_id"}}}], 30, 45, 150),
    ([{"$lookup": {"from": "other", "localField": "k", "foreignField": "_id", "as": "o"}}], 101, 60, COUNT),
    ([{"$match": {"k": {"$lt": 3}}}, {"$lookup": {"from": "other", "let": {"k": "$k"}, "as": "o", "pipeline": [
        {"$match": {"$expr": {"$lte": ["$_id", "$$k"]}}}]}}], 10, 10, 75),
    ([{"$facet": {"odd": [{"$match": {"k": 1}}], "count": [{"$count": "n"}]}}], 1, None, 1),
    ([{"$match": {"k": 99}}, {"$count": "n"}], 101, None, None),
    ([{"$unionWith": "other"}, {"$unionWith": {"coll": "other", "pipeline": [{"$match": {"_id": 3}}]}}],
     101, 101, COUNT + 11),
    ([{"$setWindowFields": {"partitionBy": "$k", "sortBy": {"n": 1}, "output": {"rank": {"$rank": {}}}}}],
     64, 64, COUNT),
    ([{"$bucketAuto": {"groupBy": "$n", "buckets": 7}}], 2, 2, 7),
    ([{"$sample": {"size": 60}}, {"$sort": {"_id": 1}}, {"$project": {"_id": 0, "x": {"$literal": 1}}}],
     25, 25, 60),
]


@pytest.mark.parametrize("pipeline,batch,more,count", PIPELINES,
                         ids=[json_util.dumps(p)[:150] for p, *_ in PIPELINES])
def test_a_native_aggregate_hands_out_what_the_dispatcher_hands_out(server, mongo, monkeypatch,
                                                                   pipeline, batch, more, count):
    fill(mongo)
    mongo.close()  # its monitors' heartbeats would count as commands between the tallies
    command = aggregate(pipeline, cursor={"batchSize": batch})
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        open_collections(raw)
        before = tallies(raw, "app.c")
        expected = replies_of(raw, command, (False, False), more)
        middle = tallies(raw, "app.c")
        answered_before = len(calls)
        replies = replies_of(raw, command, (True, True), more)
        assert len(calls) == answered_before  # the aggregate and every getMore
        after = tallies(raw, "app.c")
        # The dispatcher continues a native aggregate's cursor as it continues its own.
        mixed = replies_of(raw, command, (True, False), more)
    assert [outline(r) for r in replies] == [outline(r) for r in expected]
    assert [comparable(r) for r in replies] == [comparable(r) for r in expected]
    assert moved(after, middle) == moved(middle, before)
    docs = documents(replies)
    assert count is None or len(docs) == count
    assert docs == documents(mixed)


# getMores of a cursor a native aggregate left open: (the fields beside getMore and collection,
# whether the native way answers them).
GET_MORES = [
    ({}, True),
    ({"batchSize": 7}, True),
    ({"batchSize": bson.Int64(3)}, True),
    ({"batchSize": 0}, True),
    ({"batchSize": 1000}, True),
    ({"lsid": LSID}, True),
    ({"$readPreference": {"mode": "primary"}, "$clusterTime": {"clusterTime": bson.Timestamp(1, 1)}}, True),
    (DISPATCHER, False),
    ({"maxTimeMS": 60000}, False),
    ({"batchSize": 7.0}, False),
    ({"batchSize": -1}, False),
    ({"collection": "other"}, None),  # not the cursor's namespace
]


@pytest.mark.parametrize("pipeline", [[{"$match": {"k": {"$lt": 8}}}], [{"$sort": {"n": -1}}]],
                         ids=["streamed", "whole"])
@pytest.mark.parametrize("extra,native", GET_MORES, ids=[label(e) for e, _ in GET_MORES])
def test_a_get_more_of_a_native_aggregate_is_answered_and_counted_as_the_dispatcher_does(
        server, mongo, monkeypatch, pipeline, extra, native):
    fill(mongo)
    mongo.close()  # its monitors' heartbeats would count as commands between the tallies
    command = aggregate(pipeline, cursor={"batchSize": 10})
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        open_collections(raw)
        first, second = (answer(raw, command)["cursor"]["id"] for _ in range(2))
        before = tallies(raw, "app.c")
        # The same getMore of twin cursors, the dispatcher's way and then as asked.
        dispatched = ask(raw, get_more(first, **{**extra, **DISPATCHER}))
        middle = tallies(raw, "app.c")
        answered_before = len(calls)
        answered = ask(raw, get_more(second, **extra))
        went_native = len(calls) == answered_before
        after = tallies(raw, "app.c")
        # Answered or refused, each cursor goes on with the same rest.
        rests = [ask(raw, get_more(cursor)) for cursor in (first, second)]
    assert native is None or went_native == native
    assert comparable(answered) == comparable(dispatched)
    assert moved(after, middle) == moved(middle, before)
    assert comparable(rests[0]) == comparable(rests[1])
    if native:
        assert moved(after, middle) == [0, 1, 3, 0, 1]  # getMore, serverStatus, top


@pytest.mark.parametrize("pipeline,native", [
    ([], True),
    ([{"$sort": {"_id": -1}}], True),
    ([{"$group": {"_id": None, "all": {"$push": "$pad"}}}], False),  # one result of 17 MiB
    ([{"$match": {"_id": {"$gte": 9}}}, {"$project": {"pad": {"$concat": ["$pad"] * 17}}}], False),  # 17 MiB
])
def test_a_result_past_the_bytes_of_a_batch_is_cut_as_the_dispatcher_cuts_it(server, mongo, monkeypatch,
                                                                             pipeline, native):
    # Each document is a MiB: sixteen fill a reply, seventeen do not, and the cursor hands out the
    # rest. A result document past the document limit is the dispatcher's to refuse.
    mongo.app.big.insert_many([{"_id": i, "pad": "x" * (MIB - 40)} for i in range(17)])
    command = aggregate(pipeline, coll="big")
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port, timeout=120) as raw:
        open_collections(raw, "big")
        if native:
            answered_before = len(calls)
            replies = replies_of(raw, command)
            assert len(calls) == answered_before
            expected = replies_of(raw, command, (False, False))
            assert len(reply_doc(replies[0])["cursor"]["firstBatch"]) == 16
            assert sorted(d["_id"] for d in documents(replies)) == list(range(17))
        else:
            expected = [ask(raw, {**command, **DISPATCHER})]
            answered_before = len(calls)
            replies = [ask(raw, command)]
            assert len(calls) == answered_before + 1
            assert reply_doc(replies[0])["codeName"] == "BSONObjectTooLarge"
    assert [comparable(r) for r in replies] == [comparable(r) for r in expected]


def twin_cursors(raw, command):
    """The same aggregate the dispatcher's way and then the native way, with replies that differ by
    their cursor ids alone: the two cursors' ids."""
    dispatched, native = ask(raw, {**command, **DISPATCHER}), ask(raw, command)
    assert comparable(native) == comparable(dispatched)
    ids = reply_doc(dispatched)["cursor"]["id"], reply_doc(native)["cursor"]["id"]
    assert 0 not in ids
    return ids


def continued(raw, cursors, rounds, calls=None, **fields):
    """The replies to `rounds` getMores of each of the twin `cursors` (the dispatcher's cursor the
    dispatcher's way, the native one the native way), taken in turns, and whether each of the
    native ones went the native way (given the dispatcher's `calls`)."""
    replies, ways = ([], []), []
    for _ in range(rounds):
        replies[0].append(ask(raw, get_more(cursors[0], **fields, **DISPATCHER)))
        answered_before = len(calls or ())
        replies[1].append(ask(raw, get_more(cursors[1], **fields)))
        ways.append(len(calls or ()) == answered_before)
    return (*replies, ways)


@pytest.mark.parametrize("pipeline,streamed", [
    ([{"$match": {"k": {"$gte": 0}}}], True),
    ([{"$project": {"s": 0}}, {"$limit": 1000}], True),
    ([{"$sort": {"n": 1}}], False),
    ([{"$group": {"_id": "$_id"}}], False),
])
def test_writes_between_batches_are_seen_as_the_dispatchers_cursor_sees_them(server, mongo, pipeline, streamed):
    fill(mongo)
    command = aggregate(pipeline, cursor={"batchSize": 10})
    with RawConnection(server.port) as raw:
        open_collections(raw)
        first = answer(raw, {**command, **DISPATCHER})["cursor"]["firstBatch"]
        cursors = twin_cursors(raw, command)
        # Gone and new documents past where the first batches ended.
        gone = [i for i in range(COUNT) if i not in {d["_id"] for d in first}][5::100]
        mongo.app.c.delete_many({"_id": {"$in": gone}})
        mongo.app.c.insert_many([{"_id": 998, "k": 0, "n": 998}, {"_id": 999, "k": 1, "n": 999}])
        dispatched, native, _ = continued(raw, cursors, 1)
    assert [outline(r) for r in native] == [outline(r) for r in dispatched]
    assert [comparable(r) for r in native] == [comparable(r) for r in dispatched]
    ids = {d["_id"] for d in documents(native)}
    if streamed:
        assert not set(gone) & ids and {998, 999} <= ids
    else:  # computed whole when the aggregate ran
        assert set(gone) <= ids and not {998, 999} & ids


# Streamed pipelines, the field their stage reads, a value it takes and one that fails it, and the
# batch size of the getMores.
FAILING = [
    ([{"$project": {"x": {"$toInt": "$v"}}}], "v", 1, 1e20, 40),  # past an Int32
    ([{"$project": {"x": {"$toInt": "$v"}}}], "v", 1, 1e20, 5),
    ([{"$replaceRoot": {"newRoot": "$v"}}, {"$match": {"i": 1}}], "v", {"i": 1}, 5, 40),  # not a document
    ([{"$project": {"v": {"$concat": ["$v", "$v"]}}}], "v", "x", "x" * (9 * MIB), 40),  # 18 MiB
]


@pytest.mark.parametrize("pipeline,field,good,bad,more", FAILING,
                         ids=["$toInt past an Int32", "$toInt past an Int32 in small batches",
                              "$replaceRoot of a number", "a result of 18 MiB"])
def test_a_failure_met_by_a_get_more_is_answered_as_the_dispatchers_cursor_answers_it(server, mongo, monkeypatch,
                                                                                     pipeline, field, good, bad, more):
    fill(mongo)
    in_order = [d["_id"] for d in mongo.app.c.find({}, comment="the dispatcher's way")]
    mongo.app.c.update_many({}, {"$set": {field: good}})
    # Met part way through the sixth getMore.
    mongo.app.c.update_one({"_id": in_order[10 + 5 * more + more // 4]}, {"$set": {field: bad}})
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port, timeout=120) as raw:
        open_collections(raw)
        cursors = twin_cursors(raw, aggregate(pipeline, cursor={"batchSize": 10}))
        dispatched, native, ways = continued(raw, cursors, 8, calls, batchSize=more)
    assert [outline(r) for r in native] == [outline(r) for r in dispatched]
    assert [comparable(r) for r in native] == [comparable(r) for r in dispatched]
    assert [reply_doc(r)["ok"] for r in native[:6]] == [1.0] * 5 + [0]
    assert ways[:5] == [True] * 5


@pytest.mark.parametrize("pipeline", [[{"$match": {}}], [{"$sort": {"k": 1}}]])
def test_a_collection_dropped_between_batches_ends_the_cursor_as_the_dispatchers(server, mongo, pipeline):
    fill(mongo)
    with RawConnection(server.port) as raw:
        open_collections(raw)
        cursors = twin_cursors(raw, aggregate(pipeline, cursor={"batchSize": 10}))
        mongo.app.c.drop()
        mongo.app.c.insert_one({"_id": "new", "k": 0})
        dispatched, native, _ = continued(raw, cursors, 2)
    assert [outline(r) for r in native] == [outline(r) for r in dispatched]
    assert [comparable(r) for r in native] == [comparable(r) for r in dispatched]
    assert reply_doc(native[-1])["codeName"] == "CursorNotFound"


def test_an_aggregate_goes_the_native_way_once_the_connection_has_opened_the_collection(server, mongo, monkeypatch):
    fill(mongo)
    command = aggregate([{"$match": {"k": 4}}, {"$sort": {"n": -1}}])
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        ways = []
        replies = []
        for _ in range(2):
            answered_before = len(calls)
            replies.append(ask(raw, command))
            ways.append(len(calls) == answered_before)
    assert ways == [False, True]
    assert comparable(replies[0]) == comparable(replies[1])


def test_an_aggregate_while_a_transaction_is_open_goes_the_dispatchers_way(server, mongo, monkeypatch):
    # A transaction opened by startTransaction takes its session's plain commands in: the session's
    # aggregate is the dispatcher's to answer; another connection's reads what is committed, without
    # the transaction's insert until it commits.
    mongo.app.c.insert_one({"_id": 0, "a": 1})
    command = aggregate([{"$match": {"a": {"$gte": 1}}}, {"$project": {"a": 1}}])
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as owner, RawConnection(server.port) as other:
        for raw in (owner, other):
            open_collections(raw, "c")
        assert owner.command({"startTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        assert owner.command({"insert": "c", "documents": [{"_id": 7, "a": 2}], "lsid": LSID,
                              "$db": "app"}).doc["n"] == 1
        dispatched = ask(owner, {**command, "lsid": LSID, **DISPATCHER})
        answered_before = len(calls)
        answered = ask(owner, {**command, "lsid": LSID})
        assert len(calls) == answered_before + 1
        assert comparable(answered) == comparable(dispatched)
        assert answer(other, command)["cursor"]["firstBatch"] == [{"_id": 0, "a": 1}]
        assert owner.command({"commitTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        assert answer(other, command)["cursor"]["firstBatch"] == [{"_id": 0, "a": 1}, {"_id": 7, "a": 2}]


@pytest.mark.parametrize("watcher", ["profiler", "audit"])
def test_a_profiled_or_audited_aggregate_goes_the_dispatchers_way(server, mongo, monkeypatch, caplog, watcher):
    fill(mongo)
    command = aggregate([{"$match": {"k": 5}}])
    calls = dispatched_count(monkeypatch)
    profiler = server.services["profiler"]
    with RawConnection(server.port) as raw:
        open_collections(raw)
        answered_before = len(calls)
        with caplog.at_level(logging.INFO, logger="nimbat.audit"):
            if watcher == "profiler":
                profiler.level = 2
            else:
                monkeypatch.setattr(audit, "enabled", True)
            try:
                reply = answer(raw, command)
            finally:
                profiler.level = 0
                monkeypatch.setattr(audit, "enabled", False)
    assert reply["ok"] == 1.0 and len(reply["cursor"]["firstBatch"]) == COUNT // 10
    assert len(calls) > answered_before
    if watcher == "profiler":
        assert [e for e in profiler.get_entries() if e["command"].get("aggregate") == "c"]
    else:
        assert [r for r in caplog.records if r.name == "nimbat.audit" and "command=aggregate" in r.getMessage()]


@pytest.mark.parametrize("pipeline", [
    [{"$lookup": {"from": "gone1", "localField": "k", "foreignField": "_id", "as": "o"}}],
    [{"$unionWith": "gone2"}],
    [{"$graphLookup": {"from": "gone3", "startWith": "$k", "connectFromField": "k", "connectToField": "_id",
                       "as": "g"}}],
    [{"$facet": {"f": [{"$lookup": {"from": "gone4", "pipeline": [], "as": "o"}}]}}],
])
def test_a_join_of_a_collection_that_is_not_there_leaves_none_behind(server, mongo, pipeline):
    fill(mongo)
    names = sorted(mongo.app.list_collection_names())
    with RawConnection(server.port) as raw:
        open_collections(raw)
        for way in (DISPATCHER, {}):
            assert answer(raw, {**aggregate(pipeline), **way})["ok"] == 1.0
    assert sorted(mongo.app.list_collection_names()) == names


@pytest.mark.parametrize("pipeline", [[{"$match": {"k": {"$gte": 0}}}], [{"$sort": {"n": 1}}]],
                         ids=["streamed", "whole"])
def test_two_connections_pulling_one_aggregate_cursor_at_once_hand_out_each_result_once(server, mongo, pipeline):
    fill(mongo, 5000)
    with RawConnection(server.port) as opener:
        open_collections(opener, "c")
        first = answer(opener, aggregate(pipeline, cursor={"batchSize": 1}))["cursor"]
    seen, errors = pull_together(server.port, first["id"], "c", prepare=lambda raw: open_collections(raw, "c"))
    assert errors == []
    seen.append([d["_id"] for d in first["firstBatch"]])
    assert sorted(i for got in seen for i in got) == list(range(5000))


def listed(server, raw, command):
    """The operation currentOp lists for `command` while it runs, sending it until one is seen."""
    tracker = server.services["op_tracker"]
    seen, stop = [], threading.Event()

    def watch():
        while not stop.is_set() and not seen:
            seen.extend(op for op in tracker.active_ops() if op["command"] == command)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        deadline = time.monotonic() + 60
        while not seen and time.monotonic() < deadline:
            assert raw.command(command).doc["ok"] == 1.0
    finally:
        stop.set()
        watcher.join()
    assert seen, "the aggregate was never listed"
    return seen[0]


def test_the_operation_of_a_native_aggregate_is_listed_as_the_dispatchers(server, mongo, monkeypatch):
    fill(mongo, 2000)
    command = aggregate([{"$group": {"_id": "$s", "n": {"$sum": "$n"}}}], lsid=LSID)
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        open_collections(raw)
        dispatched = listed(server, raw, {**command, **DISPATCHER})
        answered_before = len(calls)
        native = listed(server, raw, command)
        assert len(calls) == answered_before
    assert native.keys() == dispatched.keys()
    assert (native["op"], native["ns"], native["connectionId"]) == ("query", "app.c", dispatched["connectionId"])


def test_many_threads_aggregating_at_once_each_get_every_document_once(server, mongo):
    fill(mongo, 2000)
    pipelines = [
        lambda k: [{"$match": {"k": k}}],
        lambda k: [{"$match": {"k": {"$ne": k}}}, {"$unwind": "$tags"}, {"$project": {"tags": 1}}],
        lambda k: [{"$match": {"k": {"$lte": k}}}, {"$sort": {"n": -1}}],
        lambda k: [{"$group": {"_id": {"$mod": ["$n", 100 + k]}, "ids": {"$push": "$_id"}}}, {"$sort": {"_id": 1}}],
        lambda k: [{"$lookup": {"from": "other", "localField": "k", "foreignField": "_id", "as": "o"}},
                   {"$match": {"o.name": f"k{k}"}}],
    ]
    expected = {(p, k): list(mongo.app.c.aggregate(pipelines[p](k), comment="the dispatcher's way"))
                for p in range(len(pipelines)) for k in range(10)}
    failures = []

    def reader(t):
        try:
            with MongoClient("127.0.0.1", server.port, maxPoolSize=1) as client:
                for round_ in range(4):
                    for p, pipeline in enumerate(pipelines):
                        k = (t + round_ + p) % 10
                        got = list(client.app.c.aggregate(pipeline(k), batchSize=7 + 13 * t))
                        if got != expected[p, k]:
                            failures.append((t, round_, p, len(got), len(expected[p, k])))
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append((t, repr(error)))

    threads = [threading.Thread(target=reader, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads), "a reader is stuck"
    assert failures == []
