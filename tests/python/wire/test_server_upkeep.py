"""The wire server's background upkeep of its data file: the oplog kept within --oplog-size-mb
(the file stops growing under constant rewrites, a stream resumed from before the cut is refused
with ChangeStreamHistoryLost while one that keeps up goes on)."""

import signal
import subprocess
import sys
import time

import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

import support
from os_threads import threads_named
from wire_harness import free_port, running_server

HISTORY_LOST = 286
AWAIT_MS = 100
PAYLOAD = 50_000
BOUND_MB = 16


def wait_for(condition, what, deadline_s=60):
    deadline = time.monotonic() + deadline_s
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.1)


def drain(stream):
    """How many events the stream has ready now."""
    count = 0
    while stream.try_next() is not None:
        count += 1
    return count


def rewrite(col, n, size=PAYLOAD):
    col.update_one({"_id": 1}, {"$set": {"n": n, "pad": ("%05d" % n) * (size // 5)}})


def test_a_bounded_oplog_stops_the_file_growing_and_refuses_resumes_from_before_its_cut(tmp_path):
    with running_server(tmp_path, oplog_size_mb=BOUND_MB) as server, \
            MongoClient("127.0.0.1", server.port) as mongo:
        col = mongo.shop.docs
        col.insert_one({"_id": 1, "n": 0, "pad": ""})
        with col.watch(max_await_time_ms=AWAIT_MS) as early:
            rewrite(col, -1, 0)
            wait_for(lambda: early.try_next() is not None, "the first event")
            early_token = early.resume_token

        data_file = tmp_path / "data.tarn"
        sizes = {}
        with col.watch(max_await_time_ms=AWAIT_MS) as keeping_up:
            seen = 0
            for n in range(1, 3001):
                rewrite(col, n)
                if n % 100 == 0:
                    seen += drain(keeping_up)
                if n in (1500, 3000):
                    sizes[n] = data_file.stat().st_size
            while seen < 3000:
                seen += drain(keeping_up)
            # The oplog was cut far past where this stream began, yet it resumes where it stands.
            token = keeping_up.resume_token

        # 3,000 rewrites of 50 KB wrote about 150 MB of oplog; the second half grows the file by
        # no more than what the trimmer may lag behind.
        assert sizes[3000] <= sizes[1500] + BOUND_MB * 2**20, sizes
        with pytest.raises(OperationFailure) as refused:
            col.watch(resume_after=early_token)
        assert refused.value.code == HISTORY_LOST
        with col.watch(max_await_time_ms=AWAIT_MS, resume_after=token) as resumed:
            rewrite(col, 3001, 0)
            wait_for(lambda: resumed.try_next() is not None, "the event after the resume point")


def test_the_upkeep_thread_runs_with_the_server_and_stops_with_it(tmp_path):
    with running_server(tmp_path) as server:
        assert threads_named("nimbat-oplog") == 1
        server.server.stop()
        assert threads_named("nimbat-oplog") == 0
        server.server.start()
        assert threads_named("nimbat-oplog") == 1


def test_serve_takes_the_oplog_bound_from_its_command_line(tmp_path):
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "nimbat", "serve", "--dir", str(tmp_path), "--port", str(port),
         "--oplog-size-mb", "1"],
        stdout=subprocess.PIPE, text=True, env=support.child_env())
    try:
        assert server.stdout.readline().startswith("nimbat serving")
        with MongoClient("127.0.0.1", port) as mongo:
            col = mongo.shop.docs
            col.insert_one({"_id": 1, "n": 0, "pad": ""})
            with col.watch(max_await_time_ms=AWAIT_MS) as stream:
                rewrite(col, -1, 0)
                wait_for(lambda: stream.try_next() is not None, "the first event")
                token = stream.resume_token
            for n in range(1, 61):  # 3 MB of oplog
                rewrite(col, n)

            def cut_past_token():
                try:
                    col.watch(resume_after=token).close()
                    return False
                except OperationFailure as e:
                    assert e.code == HISTORY_LOST
                    return True

            wait_for(cut_past_token, "the oplog to be cut past the token")
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
