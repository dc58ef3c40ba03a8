"""Change streams over the wire that resume, fall behind, or race concurrent writers: a resume
hands out exactly the events after its token or is refused, a stream nobody reads ends instead of
holding every later event, and concurrent writers' events arrive once each, in token order."""

import threading

import time

import pytest
from bson import Timestamp
from pymongo.errors import OperationFailure

from wire_harness import RawConnection

AWAIT_MS = 100
HISTORY_LOST = 286


def ids_from(stream, count, idle_tries=100):
    """The documentKey `_id`s of the next `count` events (fewer if they do not come)."""
    got = []
    for _ in range(count + idle_tries):
        if len(got) == count:
            break
        event = stream.try_next()
        if event is not None:
            got.append(event["documentKey"]["_id"])
    return got


def token_after_one_event(col):
    with col.watch(max_await_time_ms=AWAIT_MS) as stream:
        col.insert_one({"_id": "seen"})
        assert ids_from(stream, 1) == ["seen"]
        return stream.resume_token


@pytest.mark.parametrize("option", ["resume_after", "start_after"])
def test_a_resumed_stream_hands_out_the_missed_events_then_the_live_ones_once(mongo, option):
    col = mongo.r.c
    token = token_after_one_event(col)
    col.insert_many([{"_id": "missed-1"}, {"_id": "missed-2"}])
    with col.watch(max_await_time_ms=AWAIT_MS, **{option: token}) as stream:
        assert ids_from(stream, 2) == ["missed-1", "missed-2"]
        col.insert_one({"_id": "live"})
        assert ids_from(stream, 2, idle_tries=10) == ["live"]


def test_resume_points_the_oplog_cannot_serve_are_refused(server, mongo):
    col = mongo.r.c
    token = token_after_one_event(col)
    col.insert_one({"_id": "later"})
    unknown = {"_data": "00000000000000000001-00000000-0000-4000-8000-000000000000"}
    cases = [
        ({"resume_after": {"_data": "not a token"}}, 2),
        ({"resume_after": unknown}, HISTORY_LOST),
        # No stored write from before that time shows that nothing after it was removed.
        ({"start_at_operation_time": Timestamp(1, 1)}, HISTORY_LOST),
        # A position at a time, as a stream started at that time names it, needs the same.
        ({"resume_after": {"_data": "00000000000000000005-00000000-0000-0000-0000-000000000000"}},
         HISTORY_LOST),
        ({"start_after": {"_data": "00000000000000000005-00000000-0000-0000-0000-00000000000"}}, 2),
        # A position an hour ahead would pass over every write until then.
        ({"resume_after": {"_data": "%020d-00000000-0000-0000-0000-000000000000"
                           % ((int(time.time()) + 3600) * 10**9)}}, 2),
    ]
    for options, code in cases:
        with pytest.raises(OperationFailure) as refused:
            col.watch(**options)
        assert refused.value.code == code, options
    server.client.get_db("r").collection("c").compact_oplog(0)
    with pytest.raises(OperationFailure) as refused:
        col.watch(resume_after=token)
    assert refused.value.code == HISTORY_LOST
    # The server goes on serving streams.
    with col.watch(max_await_time_ms=AWAIT_MS) as stream:
        col.insert_one({"_id": "after"})
        assert ids_from(stream, 1) == ["after"]


def test_a_resume_goes_on_exactly_when_no_event_after_its_position_was_removed(server, mongo):
    col = mongo.r.fresh
    oplog = server.client.get_db("r").collection("fresh")
    with RawConnection(server.port) as conn:
        # Opened before the collection's first write: the stream stands at the oplog's origin.
        opened = conn.command({"aggregate": "fresh", "pipeline": [{"$changeStream": {}}],
                               "cursor": {}, "$db": "r"}).doc
    origin = opened["cursor"]["postBatchResumeToken"]
    with col.watch(max_await_time_ms=AWAIT_MS) as stream:
        col.insert_many([{"_id": 1}, {"_id": 2}])
        assert ids_from(stream, 2) == [1, 2]
        last_read = stream.resume_token
    col.insert_one({"_id": 3})
    # Events 1 and 2 go: the origin is behind them, the last one read is where they end.
    assert oplog.compact_oplog(1) == 2
    for options in ({"resume_after": origin}, {"start_after": origin}):
        with pytest.raises(OperationFailure) as refused:
            col.watch(**options)
        assert refused.value.code == HISTORY_LOST, options
    with col.watch(max_await_time_ms=AWAIT_MS, resume_after=last_read) as resumed:
        assert ids_from(resumed, 1) == [3]


@pytest.mark.parametrize("history", [[], ["old", "before-watch"]])
def test_a_driver_resumes_a_stream_lost_before_its_first_event_where_it_opened(server, mongo,
                                                                              history):
    col = mongo.r.c
    for _id in history:
        col.insert_one({"_id": _id})
    with col.watch(max_await_time_ms=AWAIT_MS) as stream:
        # Any resumable error will do: the driver reopens the stream after its last position.
        mongo.r.command("killCursors", "c", cursors=[stream._cursor.cursor_id])
        col.insert_one({"_id": "after-watch"})
        assert ids_from(stream, 2, idle_tries=10) == ["after-watch"]


def test_every_change_stream_batch_names_a_position_resumable_exactly_after(server, mongo):
    col = mongo.r.c
    col.insert_one({"_id": "before"})

    def get_more(conn, cursor_id):
        answer = conn.command({"getMore": cursor_id, "collection": "c", "maxTimeMS": 50,
                               "$db": "r"}).doc
        assert answer["ok"] == 1.0, answer
        return answer["cursor"]

    def open_stream(conn, pipeline=(), **options):
        opened = conn.command({"aggregate": "c", "pipeline": [{"$changeStream": options},
                                                              *pipeline],
                               "cursor": {}, "$db": "r"}).doc
        assert opened["ok"] == 1.0, opened
        return opened["cursor"]

    with RawConnection(server.port) as conn:
        # A stream that hands out deletes only still passes the inserts it reads.
        deletes = open_stream(conn, [{"$match": {"operationType": "delete"}}])
        opened_at = deletes["postBatchResumeToken"]
        col.insert_one({"_id": "filtered"})
        empty = get_more(conn, deletes["id"])
        assert empty["nextBatch"] == []
        assert empty["postBatchResumeToken"]["_data"] > opened_at["_data"]
        col.insert_many([{"_id": "next-1"}, {"_id": "next-2"}])
        for option in ("resumeAfter", "startAfter"):
            resumed = open_stream(conn, **{option: empty["postBatchResumeToken"]})
            assert resumed["firstBatch"] == []
            assert resumed["postBatchResumeToken"] == empty["postBatchResumeToken"]
            batch = get_more(conn, resumed["id"])
            assert [e["documentKey"]["_id"] for e in batch["nextBatch"]] == ["next-1", "next-2"]
            assert batch["postBatchResumeToken"] == batch["nextBatch"][-1]["_id"]
        # Resuming from where the first stream opened hands out all it has passed.
        from_open = open_stream(conn, resumeAfter=opened_at)
        batch = get_more(conn, from_open["id"])
        assert [e["documentKey"]["_id"] for e in batch["nextBatch"]] == [
            "filtered", "next-1", "next-2"]


def test_a_start_time_after_stored_history_starts_with_the_writes_from_then(mongo):
    col = mongo.r.c
    col.insert_one({"_id": "before"})
    with col.watch(max_await_time_ms=AWAIT_MS,
                   start_at_operation_time=Timestamp(2**32 - 1, 0)) as stream:
        col.insert_one({"_id": "now"})
        assert ids_from(stream, 1, idle_tries=10) == []


def test_a_stream_nobody_reads_ends_with_history_lost_and_others_go_on(server, mongo):
    col = mongo.r.c
    with RawConnection(server.port, timeout=30) as conn:
        opened = conn.command({"aggregate": "c", "pipeline": [{"$changeStream": {}}],
                               "cursor": {}, "$db": "r"}).doc
        assert opened["ok"] == 1.0, opened
        with col.watch(max_await_time_ms=AWAIT_MS, batch_size=1000) as reader:
            read = []
            pad = "x" * 100_000
            # Far more than one stream may keep unread.
            for start in range(0, 400, 20):
                col.insert_many([{"_id": i, "pad": pad} for i in range(start, start + 20)])
                read += ids_from(reader, 20)
            assert read == list(range(400))
        answer = conn.command({"getMore": opened["cursor"]["id"], "collection": "c",
                               "$db": "r"}).doc
        assert answer["ok"] == 0.0 and answer["code"] == HISTORY_LOST, answer
        assert answer["codeName"] == "ChangeStreamHistoryLost"
        assert "fell too far behind" in answer["errmsg"]


def test_a_driver_resumes_a_stream_that_one_large_write_put_behind(server, mongo):
    col = mongo.r.c
    pad = "x" * 100_000
    with col.watch(max_await_time_ms=AWAIT_MS, batch_size=1000) as stream:
        col.insert_one({"_id": -1})
        assert ids_from(stream, 1) == [-1]
        # One write of more than a stream may hold unread: the stream ends, its driver is told it
        # may resume, and the events come from the oplog after its last token.
        col.insert_many([{"_id": i, "pad": pad} for i in range(400)])
        assert ids_from(stream, 400) == list(range(400))
        col.insert_one({"_id": 400})
        assert ids_from(stream, 1) == [400]

    with RawConnection(server.port, timeout=30) as conn:
        opened = conn.command({"aggregate": "c", "pipeline": [{"$changeStream": {}}],
                               "cursor": {}, "$db": "r"}).doc
        col.insert_many([{"_id": i, "pad": pad} for i in range(1000, 1400)])
        answer = conn.command({"getMore": opened["cursor"]["id"], "collection": "c",
                               "$db": "r"}).doc
        assert answer["code"] == HISTORY_LOST, answer
        assert answer["errorLabels"] == ["ResumableChangeStreamError"]


@pytest.mark.parametrize("pipeline, code", [
    ([{"$skip": 1}], 20),
    ([{"$limit": 1}], 20),
    ([{"$group": {"_id": None, "n": {"$sum": 1}}}], 20),
    ([{"$count": "n"}], 20),
    ([{"$lookup": {"from": "x", "localField": "a", "foreignField": "b", "as": "j"}}], 20),
    ([{"$out": "x"}], 20),
    ([{"$match": {}}, {"$sort": {"a": 1}}], 20),
    ([{"$match": {}, "$project": {"a": 1}}], 20),
    ("options", 14),
])
def test_a_change_stream_pipeline_holds_only_stages_of_one_event(mongo, pipeline, code):
    db = mongo.r
    if pipeline == "options":
        stages = [{"$changeStream": 5}]
    else:
        stages = [{"$changeStream": {}}] + pipeline
    with pytest.raises(OperationFailure) as refused:
        db.command({"aggregate": "c", "pipeline": stages, "cursor": {}})
    assert refused.value.code == code


def test_a_change_stream_pipeline_of_event_stages_opens(mongo):
    col = mongo.r.c
    pipeline = [{"$match": {"operationType": "insert"}}, {"$project": {"fullDocument": 1}},
                {"$addFields": {"x": 1}}, {"$set": {"y": 2}}, {"$unset": "y"}]
    with col.watch(pipeline, max_await_time_ms=AWAIT_MS) as stream:
        col.insert_one({"_id": 1, "v": 5})
        event = None
        for _ in range(100):
            event = stream.try_next()
            if event is not None:
                break
        assert event["fullDocument"] == {"_id": 1, "v": 5} and event["x"] == 1
        assert "y" not in event and "operationType" not in event


def test_one_event_larger_than_a_stream_may_hold_is_handed_out(client):
    col = client.get_db("d").collection("c")
    stream = col.watch(None)
    wide = {"_id": 1, **{f"f{i}": i for i in range(300_000)}}
    col.insert_one(wide)
    event = stream.try_next()
    assert event["documentKey"] == {"_id": 1} and len(event["fullDocument"]) == 300_001
    stream.close()


def test_an_in_process_stream_that_falls_behind_raises(client):
    col = client.get_db("d").collection("c")
    stream = col.watch(None)
    col.insert_one({"_id": 0})
    col.insert_many([{"_id": i, "pad": "x" * 100_000} for i in range(1, 400)])
    with pytest.raises(RuntimeError, match="fell too far behind"):
        stream.try_next()
    stream.close()


def test_events_of_concurrent_writers_arrive_once_each_in_token_order(mongo):
    col = mongo.r.c
    writers, per_writer = 8, 150
    with col.watch(max_await_time_ms=AWAIT_MS, batch_size=500) as stream:
        def write(w):
            for i in range(0, per_writer, 5):
                col.insert_many([{"_id": f"{w}-{i + j}"} for j in range(5)])

        threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
        for t in threads:
            t.start()
        events = []
        for _ in range(2000):
            if len(events) == writers * per_writer:
                break
            event = stream.try_next()
            if event is not None:
                events.append(event)
        for t in threads:
            t.join()
        ids = [e["documentKey"]["_id"] for e in events]
        assert sorted(ids) == sorted(f"{w}-{i}" for w in range(writers) for i in range(per_writer))
        tokens = [e["_id"]["_data"] for e in events]
        assert tokens == sorted(tokens) and len(set(tokens)) == len(tokens)
        # Resuming from any event gives exactly the events after it.
        middle = len(events) // 2
    with col.watch(max_await_time_ms=AWAIT_MS, batch_size=500,
                   resume_after=events[middle]["_id"]) as resumed:
        assert ids_from(resumed, len(ids) - middle - 1, idle_tries=100) == ids[middle + 1:]


@pytest.mark.parametrize("watch", [lambda m: m.r.watch(), lambda m: m.watch()],
                         ids=["database", "deployment"])
def test_a_change_stream_over_more_than_a_collection_is_refused_not_left_silent(mongo, watch):
    with pytest.raises(OperationFailure) as refused:
        watch(mongo)
    assert refused.value.code == 115
    assert "watch a collection" in refused.value.details["errmsg"]
