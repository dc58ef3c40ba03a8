"""The wire server's background upkeep of its data file: the oplog kept within --oplog-size-mb
(the file stops growing under constant rewrites, a stream resumed from before the cut is refused
with ChangeStreamHistoryLost while one that keeps up goes on), and TTL indexes expiring documents
every ttlMonitorSleepSecs seconds."""

import datetime
import time

import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

from os_threads import threads_named
from wire_harness import ServerProcess, running_server, wait_until

HISTORY_LOST = 286
AWAIT_MS = 100
PAYLOAD = 50_000
BOUND_MB = 16


def drain(stream):
    """How many events the stream has ready now."""
    count = 0
    while stream.try_next() is not None:
        count += 1
    return count


def rewrite(col, n, size=PAYLOAD):
    col.update_one({"_id": 1}, {"$set": {"n": n, "pad": ("%05d" % n) * (size // 5)}})


def token_of_a_first_write(col):
    """Writes the document the tests rewrite; the resume token of its first change."""
    col.insert_one({"_id": 1, "n": 0, "pad": ""})
    with col.watch(max_await_time_ms=AWAIT_MS) as stream:
        rewrite(col, -1, 0)
        assert wait_until(lambda: stream.try_next() is not None), "no first event"
        return stream.resume_token


def test_a_bounded_oplog_stops_the_file_growing_and_refuses_resumes_from_before_its_cut(tmp_path):
    with running_server(tmp_path, oplog_size_mb=BOUND_MB) as server, \
            MongoClient("127.0.0.1", server.port) as mongo:
        col = mongo.shop.docs
        early_token = token_of_a_first_write(col)

        data_file = tmp_path / "data.tarn"
        sizes = []  # after every 250 rewrites of the second half
        with col.watch(max_await_time_ms=AWAIT_MS) as keeping_up:
            seen = 0
            for n in range(1, 3001):
                rewrite(col, n)
                if n % 100 == 0:
                    seen += drain(keeping_up)
                if n >= 1500 and n % 250 == 0:
                    sizes.append(data_file.stat().st_size)
            while seen < 3000:
                seen += drain(keeping_up)
            # The oplog was cut far past where this stream began, yet it resumes where it stands.
            token = keeping_up.resume_token

        # 3,000 rewrites of 50 KB wrote about 150 MB of oplog, 12.5 MB every 250. Once the file
        # holds the bounded oplog, the pages of the entries removed take the new ones: it may
        # grow once more (by a step, when the trimmer fell behind a burst), not with every span.
        spans_that_grew = sum(after > before for before, after in zip(sizes, sizes[1:]))
        assert spans_that_grew <= 1, sizes
        with pytest.raises(OperationFailure) as refused:
            col.watch(resume_after=early_token)
        assert refused.value.code == HISTORY_LOST
        with col.watch(max_await_time_ms=AWAIT_MS, resume_after=token) as resumed:
            rewrite(col, 3001, 0)
            assert wait_until(lambda: resumed.try_next() is not None), "no event after the resume point"


def test_ttl_indexes_expire_documents_every_ttl_monitor_sleep_secs(mongo):
    admin = mongo.admin
    assert admin.command("getParameter", "ttlMonitorSleepSecs")["ttlMonitorSleepSecs"] == 60
    col = mongo.app.sessions
    col.create_index("at", expireAfterSeconds=0)
    now = datetime.datetime.now(datetime.timezone.utc)
    col.insert_many([
        {"_id": "expired", "at": now - datetime.timedelta(hours=1)},
        {"_id": "expired-in-array",
         "at": [now + datetime.timedelta(hours=1), now - datetime.timedelta(hours=1)]},
        {"_id": "live", "at": now + datetime.timedelta(hours=1)},
        {"_id": "no-date", "at": "yesterday"},
        {"_id": "no-field"},
    ])
    # The monitor sleeps 60 seconds by default; a shorter sleep applies to the sleep under way.
    changed = admin.command("setParameter", 1, ttlMonitorSleepSecs=1)
    assert changed["was"]["ttlMonitorSleepSecs"] == {"was": 60, "now": 1}
    assert wait_until(lambda: col.count_documents({"_id": {"$in": ["expired", "expired-in-array"]}}) == 0), \
        "the expired documents stayed"
    assert sorted(d["_id"] for d in col.find()) == ["live", "no-date", "no-field"]


def test_the_upkeep_threads_run_with_the_server_and_stop_with_it(tmp_path):
    # The oplog trimmer is the client's own, which the server uses with its bound: one per file,
    # from the client's opening to its closing.
    with running_server(tmp_path, ttl_monitor_sleep_secs=3600) as server:
        assert (threads_named("nimbat-oplog"), threads_named("nimbat-ttl")) == (1, 1)
        server.server.stop()
        # Stopped, not left sleeping out the hour.
        assert (threads_named("nimbat-oplog"), threads_named("nimbat-ttl")) == (1, 0)
        server.server.start()
        assert (threads_named("nimbat-oplog"), threads_named("nimbat-ttl")) == (1, 1)
    assert (threads_named("nimbat-oplog"), threads_named("nimbat-ttl")) == (0, 0)


def test_serve_takes_the_oplog_bound_and_the_ttl_sleep_from_its_command_line(tmp_path):
    with ServerProcess(tmp_path, "--oplog-size-mb", "1", "--ttl-monitor-sleep-secs", "7") as server, \
            MongoClient("127.0.0.1", server.port) as mongo:
        sleep = mongo.admin.command("getParameter", "ttlMonitorSleepSecs")
        assert sleep["ttlMonitorSleepSecs"] == 7
        col = mongo.shop.docs
        token = token_of_a_first_write(col)
        for n in range(1, 61):  # 3 MB of oplog
            rewrite(col, n)

        def cut_past_token():
            try:
                col.watch(resume_after=token).close()
                return False
            except OperationFailure as e:
                assert e.code == HISTORY_LOST
                return True

        assert wait_until(cut_past_token), "the oplog was never cut past the token"
