"""ReadWriteLock: many readers or one writer; waiting threads give the GIL up."""

import sys
import threading

import pytest

import nimbat._nimbat_core as core

WAIT = 30  # generous bound for events that must happen; never reached when the lock works


def wait_until_blocked_in(thread, function_name):
    """Waits until `thread` sits in a call made from `function_name` (its innermost Python frame)."""
    while True:
        frame = sys._current_frames().get(thread.ident)
        if frame is not None and frame.f_code.co_name == function_name:
            return
        assert thread.is_alive()


class Ticker(threading.Thread):
    """Counts in Python; it advances only while no thread keeps the GIL to itself."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.count += 1

    def advances(self):
        start = self.count
        while self.count < start + 1000:
            pass
        return True


def test_writer_waits_for_both_readers_while_other_threads_run():
    lock = core.ReadWriteLock()
    release = [threading.Event(), threading.Event()]
    holding = [threading.Event(), threading.Event()]

    def reader(i):
        lock.acquire_read()
        holding[i].set()
        release[i].wait(WAIT)
        lock.release_read()

    readers = [threading.Thread(target=reader, args=(i,)) for i in range(2)]
    for t in readers:
        t.start()
    assert all(h.wait(WAIT) for h in holding)  # two read holds at once

    wrote = threading.Event()

    def writer_body():
        lock.acquire_write()
        wrote.set()
        lock.release_write()

    writer = threading.Thread(target=writer_body)
    ticker = Ticker()
    ticker.start()
    writer.start()
    wait_until_blocked_in(writer, "writer_body")
    assert ticker.advances()  # the waiting writer does not hold the GIL
    assert not wrote.is_set()

    release[0].set()
    readers[0].join(WAIT)
    assert ticker.advances()
    assert not wrote.is_set()  # one read hold is still there

    release[1].set()
    assert wrote.wait(WAIT)
    writer.join(WAIT)
    readers[1].join(WAIT)
    ticker.stop.set()
    ticker.join(WAIT)


def test_reader_waits_for_writer_and_readers_pass_a_waiting_writer():
    lock = core.ReadWriteLock()
    lock.acquire_write()
    read = threading.Event()

    def reader_body():
        lock.acquire_read()
        read.set()

    reader = threading.Thread(target=reader_body)
    reader.start()
    wait_until_blocked_in(reader, "reader_body")
    assert not read.is_set()
    # Any thread may release a hold: no owner is recorded.
    lock.release_write()
    assert read.wait(WAIT)
    reader.join(WAIT)

    # A read hold exists (the reader's); a writer waits, and new readers still get in.
    wrote = threading.Event()
    writer = threading.Thread(target=lambda: (lock.acquire_write(), wrote.set()))
    writer.start()
    lock.acquire_read()
    assert not wrote.is_set()
    lock.release_read()
    lock.release_read()
    assert wrote.wait(WAIT)
    writer.join(WAIT)
    lock.release_write()


def test_methods_return_none():
    lock = core.ReadWriteLock()
    assert lock.acquire_read() is None
    assert lock.release_read() is None
    assert lock.acquire_write() is None
    assert lock.release_write() is None


def test_releasing_a_hold_that_does_not_exist_raises_and_keeps_the_lock_usable():
    lock = core.ReadWriteLock()
    with pytest.raises(RuntimeError):
        lock.release_read()
    with pytest.raises(RuntimeError):
        lock.release_write()
    # The counts are intact: a writer gets in at once, and a reader after it.
    lock.acquire_write()
    with pytest.raises(RuntimeError):
        lock.release_read()
    lock.release_write()
    lock.acquire_read()
    lock.release_read()
    lock.acquire_write()
    lock.release_write()
