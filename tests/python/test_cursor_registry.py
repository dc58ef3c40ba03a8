"""CursorRegistry: batches, ids, eviction, expiry, change-stream polling, the reaper thread, and
many Python threads on one registry."""

import gc
import random
import sys
import threading
import time

import bson
import pytest

import nimbat._nimbat_core as core
from os_threads import threads_left_named, threads_named

MIB = 1 << 20


def test_list_cursor_batches_and_ids():
    reg = core.CursorRegistry()
    docs = [{"i": i} for i in range(6)]
    assert reg.create("db.c", docs[:5], 5) == (0, docs[:5])
    cursor_id, first = reg.create("db.c", docs, 5)
    assert cursor_id % 2 == 1 and 0 < cursor_id < 2**63
    assert first == docs[:5]
    assert reg.get_more(cursor_id) == (0, [docs[5]])
    assert reg.get_more(cursor_id) == (None, None)


def test_batch_size_zero():
    reg = core.CursorRegistry()
    docs = list(range(150))
    cursor_id, first = reg.create("db.c", docs, 0)
    assert first == docs[:101]
    assert reg.get_more(cursor_id, 0) == (cursor_id, [])
    assert reg.get_more(cursor_id, 10) == (cursor_id, docs[101:111])
    assert reg.get_more(cursor_id) == (0, docs[111:])


def test_iterator_cursor():
    reg = core.CursorRegistry(default_batch_size=3)
    cursor_id, first = reg.create_from_iter("db.c", iter([1, 2, 3]))
    assert cursor_id != 0 and first == [1, 2, 3]
    assert reg.get_more(cursor_id) == (0, [])
    assert reg.create_from_iter("db.c", iter([1, 2])) == (0, [1, 2])
    with pytest.raises(TypeError, match="argument 'iter'"):
        reg.create_from_iter("db.c", [1, 2])


def test_iterator_errors_leave_the_cursor_in_place():
    reg = core.CursorRegistry()
    fail = [False]

    def gen():
        for i in range(10):
            if fail[0]:
                fail[0] = False
                raise KeyError("boom")
            yield i

    cursor_id, first = reg.create_from_iter("db.c", gen(), 2)
    assert first == [0, 1]
    fail[0] = True
    with pytest.raises(KeyError):
        reg.get_more(cursor_id)
    # A generator that raised is finished; the cursor is still there and now ends.
    assert reg.get_more(cursor_id) == (0, [])


def test_an_iterator_calling_back_into_its_own_cursor_fails_instead_of_hanging():
    reg = core.CursorRegistry()
    ids = []

    def gen():
        yield 1
        reg.get_more(ids[0])
        yield 2

    ids.append(reg.create_from_iter("db.c", gen(), 1)[0])
    with pytest.raises(RuntimeError, match="already in use"):
        reg.get_more(ids[0])


def test_least_recently_used_cursor_is_evicted():
    reg = core.CursorRegistry(max_cursors=2)
    docs = list(range(10))
    a = reg.create("db.c", docs, 1)[0]
    b = reg.create("db.c", docs, 1)[0]
    assert reg.get_more(a, 1) == (a, [1])  # a is now the most recently used
    c = reg.create("db.c", docs, 1)[0]
    assert reg.get_more(b) == (None, None)
    assert reg.get_more(a, 1) == (a, [2]) and reg.get_more(c, 1) == (c, [1])


def test_idle_cursors_expire():
    reg = core.CursorRegistry(idle_timeout_sec=0)
    cursor_id = reg.create("db.c", [1, 2], 1)[0]
    time.sleep(0.01)
    reg._expire_idle()
    assert reg.get_more(cursor_id) == (None, None)


def test_get_more_keeps_a_cursor_alive():
    reg = core.CursorRegistry(idle_timeout_sec=3)
    touched = reg.create("db.c", list(range(10)), 1)[0]
    untouched = reg.create("db.c", list(range(10)), 1)[0]
    time.sleep(2)
    reg.get_more(touched, 1)
    time.sleep(2)
    reg._expire_idle()
    assert reg.get_more(untouched) == (None, None)
    assert reg.get_more(touched, 1) == (touched, [2])


def test_kill_and_tailable():
    reg = core.CursorRegistry()
    cursor_id = reg.create("db.c", [1, 2], 1)[0]
    assert reg.is_tailable(cursor_id) is False and reg.is_tailable(99) is False
    assert reg.kill([cursor_id, 12345, cursor_id]) == [cursor_id]
    assert reg.kill((cursor_id,)) == []
    with pytest.raises(TypeError, match="argument 'cursor_ids'"):
        reg.kill("1")


class Stream:
    def __init__(self, events=()):
        self.events = list(events)
        self.calls = 0

    def try_next(self):
        self.calls += 1
        return self.events.pop(0) if self.events else None


def test_change_stream_cursor_polls_until_the_deadline():
    reg = core.CursorRegistry()
    stream = Stream()
    cursor_id = reg.create_change_stream("db.c", stream)
    assert reg.is_tailable(cursor_id) is True
    start = time.monotonic()
    assert reg.get_more_change_stream(cursor_id, None, 120) == (cursor_id, [])
    assert time.monotonic() - start >= 0.1
    assert stream.calls >= 2
    stream.calls = 0
    assert reg.get_more_change_stream(cursor_id, max_await_ms=0) == (cursor_id, [])
    assert stream.calls == 1
    stream.events = [{"e": 1}, {}, {"e": 2}, {"e": 3}]
    # A false result ({} too) is not an event; the batch size bounds what is gathered.
    assert reg.get_more_change_stream(cursor_id, 2, 5000) == (cursor_id, [{"e": 1}, {"e": 2}])
    assert reg.get_more_change_stream(cursor_id, 5, 0) == (cursor_id, [{"e": 3}])
    assert reg.get_more_change_stream(cursor_id, 0) == (cursor_id, [])
    assert reg.get_more(cursor_id) == (0, [])  # the plain getMore ends it
    assert reg.get_more_change_stream(cursor_id) == (None, None)


class PositionedStream(Stream):
    """A stream that names its position: the number of items it has pulled."""

    def resume_token(self):
        return {"at": self.calls}


def test_a_positioned_stream_gives_its_position_after_the_last_event_of_each_batch():
    reg = core.CursorRegistry()
    stream = PositionedStream([{"e": 1}, None, {"e": 2}, {"e": 3}])
    cursor_id = reg.create_change_stream("db.c", stream)
    # After the first event; the stream passed the gap after it too.
    assert reg.get_more_change_stream(cursor_id, 2, 0) == (cursor_id, [{"e": 1}], {"at": 2})
    # The batch is full after the second event: the third is not pulled and not passed.
    assert reg.get_more_change_stream(cursor_id, 1, 0) == (cursor_id, [{"e": 2}], {"at": 3})
    assert reg.get_more_change_stream(cursor_id, 0, 0) == (cursor_id, [], {"at": 3})
    assert reg.get_more_change_stream(cursor_id, 5, 0) == (cursor_id, [{"e": 3}], {"at": 5})


def test_other_threads_run_while_a_change_stream_waits():
    reg = core.CursorRegistry()
    cursor_id = reg.create_change_stream("db.c", Stream())
    ticks = [0]
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks[0] += 1

    t = threading.Thread(target=ticker)
    t.start()
    try:
        time.sleep(0.05)
        before = ticks[0]
        reg.get_more_change_stream(cursor_id, None, 300)
        assert ticks[0] > before
    finally:
        stop.set()
        t.join()


def test_change_stream_getmore_on_a_plain_cursor():
    reg = core.CursorRegistry()
    cursor_id = reg.create("db.c", [1, 2, 3], 1)[0]
    assert reg.get_more_change_stream(cursor_id) == (None, None)
    assert reg.get_more(cursor_id, 1) == (cursor_id, [2])
    with pytest.raises(TypeError, match="argument 'stream'"):
        reg.create_change_stream("db.c", object())


def big(i, mib):
    return {"i": i, "pad": "x" * (mib * MIB)}


def test_batches_stop_at_sixteen_mebibytes_of_documents():
    reg = core.CursorRegistry()
    docs = [big(i, 6) for i in range(5)]
    cursor_id, first = reg.create("db.c", docs)
    assert [d["i"] for d in first] == [0, 1]
    _, batch = reg.get_more(cursor_id)
    assert [d["i"] for d in batch] == [2, 3]
    assert reg.get_more(cursor_id)[1][0]["i"] == 4
    # A document past the cap, within the margin a result may take past 16 MiB, still makes a
    # batch of its own.
    cursor_id, first = reg.create("db.c", [near_the_limit(0), big(1, 1)])
    assert [d["i"] for d in first] == [0]
    assert [d["i"] for d in reg.get_more(cursor_id)[1]] == [1]


def near_the_limit(i):
    return {"i": i, "pad": "x" * (16 * MIB + 16 * 1024 - 64)}


def past_the_limit(i):
    return {"i": i, "pad": "x" * (16 * MIB + 16 * 1024)}


SOURCES = {
    "list": lambda reg, docs: reg.create("db.c", docs, 1),
    "iterator": lambda reg, docs: reg.create_from_iter("db.c", iter(docs), 1),
}


@pytest.mark.parametrize("source", SOURCES)
def test_a_document_past_the_document_limit_fails_its_batch_and_ends_the_cursor(source):
    reg = core.CursorRegistry()
    over = past_the_limit(1)
    size = len(bson.encode(over))
    text = rf"^BSONObj size: {size} is invalid\. Size must be between 0 and 16793600\(16MB\)$"
    with pytest.raises(ValueError, match=text) as info:
        SOURCES[source](reg, [over])
    assert info.value.codeName == "BSONObjectTooLarge"
    cursor_id, first = SOURCES[source](reg, [{"i": 0}, over, {"i": 2}])
    assert first == [{"i": 0}]
    with pytest.raises(ValueError, match=text):
        reg.get_more(cursor_id)
    assert reg.get_more(cursor_id) == (None, None)


def test_an_event_past_the_document_limit_fails_its_getmore_and_ends_the_stream():
    reg = core.CursorRegistry()
    cursor_id = reg.create_change_stream("db.c", Stream([{"e": 1}, past_the_limit(2), {"e": 3}]))
    assert reg.get_more_change_stream(cursor_id, 1, 0) == (cursor_id, [{"e": 1}])
    with pytest.raises(ValueError, match="^BSONObj size: ") as info:
        reg.get_more_change_stream(cursor_id, None, 0)
    assert info.value.codeName == "BSONObjectTooLarge"
    assert reg.get_more_change_stream(cursor_id) == (None, None)


def test_iterator_batches_carry_the_document_that_did_not_fit():
    reg = core.CursorRegistry()
    cursor_id, first = reg.create_from_iter("db.c", (big(i, 6) for i in range(5)))
    assert [d["i"] for d in first] == [0, 1]
    assert [d["i"] for d in reg.get_more(cursor_id)[1]] == [2, 3]
    last_id, batch = reg.get_more(cursor_id)
    assert last_id == 0 and [d["i"] for d in batch] == [4]


def test_reaper_thread_starts_once_and_stops():
    reg = core.CursorRegistry()
    assert reg._reaper_thread is None
    reg.start_reaper()
    reg.start_reaper()
    assert threads_named("cursor-reaper") == 1
    handle = reg._reaper_thread
    assert handle.is_alive() is True
    assert type(handle).__name__ == "_ReaperHandle" and type(handle)(False).is_alive() is False
    reg.stop_reaper()
    assert reg._reaper_thread is None and threads_left_named("cursor-reaper") == 0
    reg.stop_reaper()
    reg.start_reaper()
    del reg
    gc.collect()
    assert threads_left_named("cursor-reaper") == 0


def test_eight_threads_on_one_registry_all_finish():
    reg = core.CursorRegistry(default_batch_size=7, max_cursors=64)
    reg.start_reaper()

    def gen(n):
        for i in range(n):
            # Python work inside the iterator, so that the GIL changes hands mid-pull.
            yield {"i": i, "s": sum(range(i % 50)), "t": str(i) * (i % 5)}

    shared = reg.create_from_iter("db.shared", gen(10**9))[0]
    errors = []
    deadline = time.monotonic() + 10

    def worker(seed):
        rng = random.Random(seed)
        try:
            while time.monotonic() < deadline:
                choice = rng.random()
                if choice < 0.3:
                    reg.get_more(shared, rng.randrange(1, 20))
                elif choice < 0.6:
                    cursor_id, _ = reg.create_from_iter("db.c", gen(rng.randrange(50)))
                    while cursor_id:
                        cursor_id, _ = reg.get_more(cursor_id)
                        cursor_id = cursor_id or 0
                elif choice < 0.8:
                    cursor_id, _ = reg.create("db.c", list(range(rng.randrange(30))), 3)
                    if cursor_id and rng.random() < 0.5:
                        reg.kill([cursor_id])
                    elif cursor_id:
                        reg.get_more(cursor_id, 100)
                else:
                    reg._expire_idle()
                    reg.is_tailable(shared)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads)
    finally:
        sys.setswitchinterval(old)
        reg.stop_reaper()
    assert errors == []
    assert reg.get_more(shared, 1)[0] == shared


def test_a_cursor_killed_while_others_wait_for_it_is_released_outside_the_registry_lock():
    reg = core.CursorRegistry()
    pulling, release = threading.Event(), threading.Event()
    closed = []

    def gen():
        try:
            yield 0
            pulling.set()
            release.wait(30)
            yield 1
            yield 2
        finally:
            # Runs when the last reference to the cursor goes; it calls back into the registry.
            closed.append(reg.is_tailable(0))

    cursor_id = reg.create_from_iter("db.c", gen(), 1)[0]
    results = {}
    first = threading.Thread(target=lambda: results.setdefault("first", reg.get_more(cursor_id, 1)))
    second = threading.Thread(target=lambda: results.setdefault("second", reg.get_more(cursor_id, 1)))
    first.start()
    assert pulling.wait(30)
    second.start()  # waits for the first one's claim
    time.sleep(0.2)
    assert reg.kill([cursor_id]) == [cursor_id]
    release.set()
    first.join(30)
    second.join(30)
    assert not first.is_alive() and not second.is_alive()
    assert results["first"] == (cursor_id, [1])
    assert results["second"] == (None, None)
    assert closed == [False]
