"""OplogHub and ChangeStream: change events built from oplog entry dicts on the Python side."""

import textwrap
import threading
import time

import pytest

import nimbat._nimbat_core as core
from support import run_python


def entry(op="insert", ns="d.c", doc_id=5, ts=1.5, **extra):
    e = {"op": op, "ns": ns, "doc_id": doc_id, "ts": ts}
    e.update(extra)
    return e


def test_delete_notification_has_the_exact_event_shape():
    hub = core.OplogHub()
    stream = core.ChangeStream("d.c", hub=hub)
    hub.register(stream)
    hub.notify(entry("delete", payload={"ignored": True}))
    event = stream.try_next()
    assert event == {"operationType": "delete", "ns": {"db": "d", "coll": "c"}, "documentKey": {"_id": 5}, "_ts": 1.5}
    assert stream.try_next() is None


@pytest.mark.parametrize("given, expected", [
    (entry("insert", payload={"a": 1}), {"operationType": "insert", "ns": {"db": "d", "coll": "c"},
                                         "documentKey": {"_id": 5}, "_ts": 1.5, "fullDocument": {"a": 1}}),
    (entry("replace"), {"operationType": "replace", "ns": {"db": "d", "coll": "c"}, "documentKey": {"_id": 5},
                        "_ts": 1.5, "fullDocument": None}),
    ({"op": "update", "ns": "D.x.y", "payload": 0}, {"operationType": "update", "ns": {"db": "D", "coll": "x.y"},
                                                     "documentKey": {"_id": None}, "_ts": None, "fullDocument": 0}),
    ({"op": "insert", "ns": 7}, {"operationType": "insert", "ns": {"db": "", "coll": ""},
                                 "documentKey": {"_id": None}, "_ts": None, "fullDocument": None}),
    ({"op": "insert", "ns": "nodot"}, {"operationType": "insert", "ns": {"db": "nodot", "coll": ""},
                                      "documentKey": {"_id": None}, "_ts": None, "fullDocument": None}),
])
def test_event_fields_and_their_order(given, expected):
    stream = core.ChangeStream()
    stream._enqueue(given)
    event = stream.try_next()
    assert event == expected
    assert list(event) == list(expected)


def test_event_values_are_the_entry_objects_themselves():
    payload, doc_id = {"a": [1]}, object()
    stream = core.ChangeStream()
    stream._enqueue(entry(doc_id=doc_id, payload=payload))
    event = stream._queue[0]
    assert event["fullDocument"] is payload and event["documentKey"]["_id"] is doc_id


def test_entries_that_are_not_document_changes_are_ignored():
    stream = core.ChangeStream()
    for ignored in ({"ns": "d.c"}, entry("index_drop"), entry(op=5), entry("Insert")):
        stream._enqueue(ignored)
    assert stream._queue == []


def test_notify_reaches_streams_by_namespace_and_registration():
    hub = core.OplogHub()
    streams = {ns: core.ChangeStream(ns, hub=hub) for ns in ("d.c", "d.x", "", None)}
    hub.notify(entry())
    assert all(s.try_next() is None for s in streams.values())  # not registered yet
    for s in streams.values():
        hub.register(s)
    hub.register(streams["d.c"])  # twice: two events, one unregister removes both
    assert hub._listeners == [streams[n] for n in ("d.c", "d.x", "", None, "d.c")]

    hub.notify(entry(), source_ns="d.c")
    assert [len(streams[n]._queue) for n in ("d.c", "d.x", "", None)] == [2, 0, 1, 1]
    hub.notify(entry(ns="elsewhere.z"))  # without source_ns every stream takes part
    assert [len(streams[n]._queue) for n in ("d.c", "d.x", "", None)] == [4, 1, 2, 2]

    hub.unregister(streams["d.c"])
    hub.unregister("not listed")
    assert hub._listeners == [streams[n] for n in ("d.x", "", None)]
    streams["d.x"].close()
    assert hub._listeners == [streams[n] for n in ("", None)]


def test_match_filter_comes_from_the_first_match_stage():
    stream = core.ChangeStream(pipeline=[{"$project": {"a": 1}}, 5, {"$match": {"fullDocument.n": {"$gt": 1}}},
                                         {"$match": {"operationType": "never"}}])
    for n in (1, 2, 3):
        stream._enqueue(entry(payload={"n": n}))
    assert [e["fullDocument"]["n"] for e in stream._queue] == [2, 3]
    with pytest.raises(TypeError):
        core.ChangeStream(pipeline=[{"$match": [1]}])
    with pytest.raises(TypeError, match="^argument 'pipeline': "):
        core.ChangeStream(pipeline=({"$match": {}},))
    with pytest.raises(TypeError, match="^argument 'hub': "):
        core.ChangeStream(hub=object())
    with pytest.raises(TypeError, match="^argument 'namespace': "):
        core.ChangeStream(5)


def test_filter_changes_show_in_later_events():
    match = {"operationType": "insert"}
    stream = core.ChangeStream(pipeline=[{"$match": match}])
    stream._enqueue(entry("delete"))
    match["operationType"] = "delete"
    stream._enqueue(entry("delete"))
    assert [e["operationType"] for e in stream._queue] == ["delete"]


def test_a_failing_filter_drops_the_stream_from_notify_but_raises_from_enqueue():
    hub = core.OplogHub()
    bad = core.ChangeStream(pipeline=[{"$match": {"fullDocument.n": {"$unknownOperator": 1}}}], hub=hub)
    good = core.ChangeStream(hub=hub)
    hub.register(bad)
    hub.register(good)
    hub.notify(entry(payload={"n": 1}))
    assert hub._listeners == [good]
    assert len(good._queue) == 1 and bad._queue == []
    with pytest.raises(ValueError):
        bad._enqueue(entry(payload={"n": 1}))
    with pytest.raises(TypeError, match="^argument 'entry': "):
        hub.notify([])
    with pytest.raises(TypeError, match="^argument 'listener': "):
        hub.register({})


def test_close_ends_iteration_but_leaves_the_queue_for_try_next():
    with core.ChangeStream() as stream:
        stream._enqueue(entry(doc_id=1))
        stream._enqueue(entry(doc_id=2))
        assert next(iter(stream))["documentKey"] == {"_id": 1}
    assert stream._closed is True
    with pytest.raises(StopIteration):
        next(stream)
    stream._enqueue(entry(doc_id=3))  # still accepted after close
    assert [stream.try_next()["documentKey"]["_id"] for _ in range(2)] == [2, 3]
    assert stream.try_next() is None
    stream.close()  # again: harmless
    assert stream.namespace is None and core.ChangeStream("a.b").namespace == "a.b"


def test_close_from_another_thread_wakes_a_blocked_next_and_unregisters():
    hub = core.OplogHub()
    stream = core.ChangeStream("d.c", hub=hub)
    hub.register(stream)
    outcome = []

    def consume():
        try:
            outcome.append(next(stream))
        except StopIteration:
            outcome.append("stopped")

    consumer = threading.Thread(target=consume)
    consumer.start()
    time.sleep(0.2)  # let it block
    assert consumer.is_alive()
    stream.close()
    consumer.join(timeout=60)
    assert not consumer.is_alive()
    assert outcome == ["stopped"]
    assert hub._listeners == []


def test_blocked_next_receives_an_event_notified_by_another_thread():
    hub = core.OplogHub()
    stream = core.ChangeStream(hub=hub)
    hub.register(stream)
    got = []
    consumer = threading.Thread(target=lambda: got.append(next(stream)))
    consumer.start()
    time.sleep(0.1)
    hub.notify(entry(doc_id=42))
    consumer.join(timeout=60)
    assert [e["documentKey"]["_id"] for e in got] == [42]


def test_a_hub_and_its_streams_do_not_keep_each_other_alive():
    import gc
    import weakref

    class Payload:
        pass

    payload = Payload()
    ref = weakref.ref(payload)
    hub = core.OplogHub()
    stream = core.ChangeStream(hub=hub)
    hub.register(stream)
    hub.notify(entry(payload=payload))
    del hub, stream, payload
    gc.collect()
    assert ref() is None


DEADLOCK_CHILD = textwrap.dedent("""
    import threading, time, warnings
    import nimbat._nimbat_core as core
    warnings.simplefilter("ignore")

    class Slow:
        # Converting the event for the filter runs this, and sleeping hands the GIL to others
        # while the notifying thread is inside the hub.
        def __str__(self):
            time.sleep(0)
            return "slow"

    hub = core.OplogHub()
    keep = core.ChangeStream("d.c", pipeline=[{"$match": {"fullDocument.name": {"$regex": "^a.*z$"}}}], hub=hub)
    hub.register(keep)
    stop = time.monotonic() + 2.0
    notified, registered = [], []

    def notifier():
        n = 0
        while time.monotonic() < stop:
            hub.notify({"op": "insert", "ns": "d.c", "doc_id": 1, "ts": 1.0,
                        "payload": {"name": "abcz", "slow": Slow()}})
            n += 1
        notified.append(n)

    def registrar():
        n = 0
        while time.monotonic() < stop:
            s = core.ChangeStream("d.c", pipeline=[{"$match": {"fullDocument.name": {"$regex": "z$"}}}], hub=hub)
            hub.register(s)
            hub.unregister(s)
            hub.register(s)
            s.close()
            n += 1
        registered.append(n)

    threads = [threading.Thread(target=notifier), threading.Thread(target=notifier),
               threading.Thread(target=registrar)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    assert sum(notified) > 0 and sum(registered) > 0, (notified, registered)
    assert len(keep._queue) == sum(notified)
    assert hub._listeners == [keep]
    print("ok")
""")


def test_notifying_with_a_filter_while_registering_never_deadlocks():
    # A deadlock would hang the child, not the test run: it is killed at the deadline.
    done = run_python(DEADLOCK_CHILD, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
