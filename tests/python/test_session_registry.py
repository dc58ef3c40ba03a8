"""SessionRegistry: one key per session whatever form its id arrives in, the session limit,
expiry, and the one "session-reaper" thread."""

import gc
import time
import uuid
import weakref

import bson
import pytest

import nimbat._nimbat_core as core
from os_threads import threads_left_named, threads_named


def test_create_and_every_form_of_its_id_name_one_session():
    reg = core.SessionRegistry()
    assert reg.count == 0
    sid = reg.create()
    assert isinstance(sid, uuid.UUID) and reg.count == 1
    for form in [sid, {"id": sid}, {"id": sid.bytes}, {"id": bson.Binary(sid.bytes, 4)}, sid.bytes,
                 str(sid), str(sid).upper(), {"id": sid.hex}, bytearray(sid.bytes)]:
        reg.touch(form)
        assert reg.count == 1, form
    reg.end([{"id": bson.Binary(sid.bytes, 4)}])
    assert reg.count == 0


def test_touch_forms():
    reg = core.SessionRegistry()
    reg.touch(None)
    assert reg.count == 0
    reg.touch({})  # the empty key
    reg.touch({"other": 1})
    assert reg.count == 1
    reg.touch("plain")
    reg.touch({"id": "plain"})
    assert reg.count == 2
    reg.touch(12)
    reg.touch({"id": 12})
    assert reg.count == 3


def test_session_limit():
    # A full registry drops its least recently used idle session for a new one.
    reg = core.SessionRegistry(max_sessions=2)
    first, second = reg.create(), reg.create()
    reg.refresh([first])
    third = reg.create()
    reg.touch({"id": uuid.uuid4()})
    assert reg.count == 2
    reg.end([first, second, third])
    assert reg.count == 1
    # Only a registry with no room at all refuses.
    with pytest.raises(core.TooManySessions) as info:
        core.SessionRegistry(max_sessions=0).create()
    assert str(info.value) == "session limit 0 reached"
    assert isinstance(info.value, RuntimeError)
    assert core.SessionRegistry(max_sessions=0).touch("x") is None


def test_a_session_keeps_nothing_of_its_lsid_but_the_key():
    class Extra:  # can be watched by a weak reference, as a plain dict or str cannot
        pass

    reg = core.SessionRegistry()
    extra = Extra()
    gone = weakref.ref(extra)
    sid = uuid.uuid4()
    reg.touch({"id": bson.Binary(sid.bytes, 4), "extra": extra, "pad": "x" * (4 << 20)})
    del extra
    gc.collect()
    assert gone() is None and reg.count == 1
    reg.touch({"id": sid})  # the same session, named by its key alone
    assert reg.count == 1
    reg.kill([str(sid)])
    assert reg.count == 0


def test_refresh_end_kill():
    reg = core.SessionRegistry()
    a, b = reg.create(), reg.create()
    reg.refresh([uuid.uuid4(), "nope"])
    assert reg.count == 2
    reg.end(["unknown"])
    reg.kill([a])
    assert reg.count == 1
    reg.end(iter([b]))
    assert reg.count == 0
    with pytest.raises(TypeError):
        reg.end(5)


def test_an_item_that_cannot_be_keyed_stops_after_the_items_before_it():
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    reg = core.SessionRegistry()
    a, b = reg.create(), reg.create()
    with pytest.raises(ValueError, match="no text"):
        reg.end([a, Bad(), b])
    assert reg.count == 1


def test_expiry():
    reg = core.SessionRegistry(timeout_minutes=0)
    reg.create()
    reg.touch("x")
    time.sleep(0.01)
    reg.expire()
    assert reg.count == 0
    kept = core.SessionRegistry()
    kept.create()
    kept.expire()
    assert kept.count == 1
    kept.expire_all()
    assert kept.count == 0


def test_one_reaper_thread_however_often_started():
    reg = core.SessionRegistry()
    assert reg._reaper_thread is None
    for _ in range(5):
        reg.start_reaper()
    assert threads_named("session-reaper") == 1
    assert reg._reaper_thread.is_alive() is True
    with pytest.raises(TypeError):
        type(reg._reaper_thread)()
    reg.stop_reaper()
    assert reg._reaper_thread is None and threads_left_named("session-reaper") == 0
    reg.start_reaper()
    assert threads_named("session-reaper") == 1
    reg.stop_reaper()
    reg.stop_reaper()


def test_a_dropped_registry_takes_its_reaper_with_it():
    reg = core.SessionRegistry()
    reg.create()
    reg.start_reaper()
    del reg
    gc.collect()
    assert threads_left_named("session-reaper") == 0
