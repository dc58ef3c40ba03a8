"""The session registry when sessions pile up, through a real server that requires no login: sessions
that applications start and never end make room for new ones (the least recently used that holds
nothing goes, whoever's it is), so ordinary traffic never meets TooManyLogicalSessions; a session
with an open transaction or cursor stays; a table whose every session holds something refuses; one
connection's flood of sessions takes room from its own sessions first; serverStatus reports the
table."""

import os
import threading

import bson
import pytest
from pymongo import MongoClient

import nimbat._nimbat_core as core
from nimbat.serve import make_services
from wire_harness import RawConnection, op_msg, running_server

TOO_MANY_LOGICAL_SESSIONS = 261


def fresh_lsid():
    return {"id": bson.Binary(os.urandom(16), 4)}


def with_db(doc):
    return {**doc, "$db": doc.get("$db", "app")}


def run(conn, doc):
    return conn.command(with_db(doc)).doc


def pipelined(conn, docs, batch=200):
    """The replies to `docs`, sent `batch` at a time before their replies are read."""
    replies = []
    for start in range(0, len(docs), batch):
        chunk = docs[start:start + batch]
        conn.send(b"".join(op_msg(with_db(d), start + i + 1) for i, d in enumerate(chunk)))
        replies += [conn.reply().doc for _ in chunk]
    return replies


def server_with_table(tmp_path, max_sessions):
    services = make_services()
    services["session_registry"] = core.SessionRegistry(max_sessions=max_sessions)
    return running_server(tmp_path, services=services)


def session_report(conn):
    return conn.command({"serverStatus": 1, "$db": "admin"}).doc["logicalSessionRecordCache"]


def test_sessions_started_and_never_ended_make_room_for_ordinary_work(tmp_path):
    # Eleven workers start sessions and abandon them: together more than the table holds (10,000),
    # each within its own share of it (a tenth).
    with running_server(tmp_path) as server, MongoClient("127.0.0.1", server.port) as fresh:
        workers = [RawConnection(server.port, timeout=120) for _ in range(11)]
        try:
            started = []
            for worker in workers:
                replies = pipelined(worker, [{"startSession": 1}] * 955)
                assert all(r["ok"] == 1.0 for r in replies), [r for r in replies if r["ok"] != 1.0][:1]
                started.append([r["id"] for r in replies])
            report = session_report(workers[0])
            assert report["maxSessions"] == 10000
            assert report["activeSessionsCount"] <= 10000
            assert report["sessionsEvicted"] >= 11 * 955 - 10000
            # A new client, with the implicit sessions of its driver, and a transaction.
            items = fresh.app.items
            items.insert_one({"_id": 1, "n": 1})
            items.update_one({"_id": 1}, {"$inc": {"n": 1}})
            assert list(items.aggregate([{"$match": {"_id": 1}}]))[0]["n"] == 2
            with fresh.start_session() as s, s.start_transaction():
                items.insert_one({"_id": 2}, session=s)
            assert items.count_documents({}) == 2
            # The same workers, with sessions of their own, new and old.
            for worker, ids in zip(workers, started):
                for lsid in (fresh_lsid(), ids[0], ids[-1]):
                    reply = run(worker, {"find": "items", "filter": {"_id": 2}, "lsid": lsid})
                    assert reply["ok"] == 1.0, reply
        finally:
            for worker in workers:
                worker.close()


def test_a_session_with_an_open_transaction_or_cursor_stays_while_idle_ones_make_room(tmp_path):
    with server_with_table(tmp_path, 20) as server, RawConnection(server.port) as holder:
        run(holder, {"insert": "c", "documents": [{"_id": i} for i in range(5)]})
        in_txn, with_cursor = fresh_lsid(), fresh_lsid()
        assert run(holder, {"insert": "c", "documents": [{"_id": "t"}], "lsid": in_txn, "txnNumber": bson.Int64(1),
                            "startTransaction": True, "autocommit": False})["ok"] == 1.0
        cursor = run(holder, {"find": "c", "batchSize": 1, "lsid": with_cursor})["cursor"]["id"]
        # Twelve other connections, two sessions each (their share), all idle once used.
        others = [RawConnection(server.port) for _ in range(12)]
        try:
            for other in others:
                for _ in range(2):
                    assert run(other, {"count": "c", "lsid": fresh_lsid()})["ok"] == 1.0
            assert session_report(holder)["sessionsEvicted"] >= 2 * 12 + 2 - 20
        finally:
            for other in others:
                other.close()
        more = run(holder, {"getMore": cursor, "collection": "c", "batchSize": 10, "lsid": with_cursor})
        assert [d["_id"] for d in more["cursor"]["nextBatch"]] == [1, 2, 3, 4]
        # The transaction's session still knows its transaction: an older txnNumber is refused, and
        # the commit goes through.
        stale = run(holder, {"find": "c", "lsid": in_txn, "txnNumber": bson.Int64(0)})
        assert stale["codeName"] == "TransactionTooOld"
        assert run(holder, {"commitTransaction": 1, "lsid": in_txn, "txnNumber": bson.Int64(1), "autocommit": False,
                            "$db": "admin"})["ok"] == 1.0
        assert run(holder, {"count": "c", "query": {"_id": "t"}})["n"] == 1


@pytest.mark.parametrize("way", [{}, {"comment": "the dispatcher's way"}])  # native, or not
def test_a_table_whose_every_session_holds_a_cursor_refuses_until_one_lets_go(tmp_path, way):
    with server_with_table(tmp_path, 10) as server, RawConnection(server.port) as newcomer:
        run(newcomer, {"insert": "c", "documents": [{"_id": i} for i in range(3)]})
        holders = [RawConnection(server.port) for _ in range(10)]
        try:
            cursors = [run(h, {"find": "c", "batchSize": 1, "lsid": fresh_lsid()})["cursor"]["id"] for h in holders]
            reply = run(newcomer, {"count": "c", "lsid": fresh_lsid()})
            assert (reply["ok"], reply["code"]) == (0.0, TOO_MANY_LOGICAL_SESSIONS)
            # Commands that need no session still run.
            for command in ({"ping": 1}, {"endSessions": [fresh_lsid()]}):
                assert run(newcomer, {**command, "lsid": fresh_lsid()})["ok"] == 1.0
            assert run(holders[3], {"killCursors": "c", "cursors": [cursors[3]], **way})["cursorsKilled"] == [cursors[3]]
            assert run(newcomer, {"count": "c", "lsid": fresh_lsid()})["ok"] == 1.0
        finally:
            for h in holders:
                h.close()


def test_one_connections_flood_of_sessions_takes_room_from_its_own_first(tmp_path):
    with server_with_table(tmp_path, 1000) as server, RawConnection(server.port) as victim, \
            RawConnection(server.port, timeout=120) as flooder:
        kept = fresh_lsid()
        # The victim's session remembers the newest txnNumber it used while it stays in the table.
        assert run(victim, {"find": "c", "lsid": kept, "txnNumber": bson.Int64(5)})["ok"] == 1.0
        replies = pipelined(flooder, [{"count": "c", "lsid": fresh_lsid()} for _ in range(1050)])
        assert all(r["ok"] == 1.0 for r in replies)
        assert run(victim, {"find": "c", "lsid": kept, "txnNumber": bson.Int64(3)})["codeName"] == "TransactionTooOld"
        report = session_report(victim)
        assert report["activeSessionsCount"] <= 1000 and report["sessionsEvicted"] >= 1050 - 100


def test_a_mixed_workload_abandoning_sessions_past_the_table_never_meets_too_many_sessions(tmp_path):
    # Twelve workers (a connection each, so that together they pass what the table's shares hold)
    # run ordinary traffic and abandon an explicit session every round, as a crashed handler does:
    # more than their share each, and more than the table (lowered to 300) together.
    rounds, workers = 40, 12
    failures = []
    with server_with_table(tmp_path, 300) as server:
        def work(k):
            abandoned, idle_cursors = [], []  # kept referenced: the driver must not end them
            with MongoClient("127.0.0.1", server.port, maxPoolSize=1) as client:
                coll = client.app[f"w{k}"]
                try:
                    for i in range(rounds):
                        coll.insert_many([{"_id": (i, j), "i": i, "j": j} for j in range(5)])
                        coll.update_many({"i": i}, {"$inc": {"j": 10}})
                        coll.delete_one({"_id": (i, 0)})
                        assert len(list(coll.find({"i": {"$lte": i}}).sort("j", -1).limit(3))) == 3
                        list(coll.aggregate([{"$group": {"_id": "$i", "n": {"$sum": 1}}}]))
                        idle = coll.find({}, batch_size=1)
                        next(idle)  # a cursor left open and idle (the two newest stay so)
                        idle_cursors.append(idle)
                        if len(idle_cursors) > 2:
                            idle_cursors.pop(0).close()
                        if i % 10 == 0:
                            coll.create_index("j")
                            client.app[f"tmp{k}"].insert_one({"i": i})
                            client.app[f"tmp{k}"].drop()
                            coll.drop_index("j_1")
                        if i % 5 == 0:
                            with client.start_session() as s:
                                s.with_transaction(lambda s: coll.insert_one({"_id": ("t", i)}, session=s))
                        s = client.start_session()
                        coll.find_one({"i": i}, session=s)
                        abandoned.append(s)
                except Exception as e:  # noqa: BLE001 - every failure is the test's
                    failures.append((k, repr(e)))

        threads = [threading.Thread(target=work, args=(k,)) for k in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        with RawConnection(server.port) as conn:
            report = session_report(conn)
        assert report["sessionsEvicted"] > 0 and report["activeSessionsCount"] <= 300
