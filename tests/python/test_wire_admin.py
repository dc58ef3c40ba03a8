"""Administrative and diagnostic commands: serverStatus, parameters, logs, the command list, the
standalone replication and sharding answers, monitoring, and the profiler, operation and
connection diagnostics, over the wire and through the dispatcher."""

import datetime
import logging
import threading
import time

import bson
import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

import nimbat._nimbat_core as core
import nimbat.wire.commands._registry as registry
from wire_harness import RawConnection

EXCEPTIONS = {"NamespaceError": core.NamespaceError, "TooManySessions": core.TooManySessions,
              "TransactionError": core.TransactionError}


def admin(conn, doc):
    return conn.command({**doc, "$db": "admin"}).doc


def dispatch(ctx, command):
    return core.rs_dispatch(ctx, {}, command, None, core.make_error, core.error_response, EXCEPTIONS, None)


class SyncManager:
    def __init__(self, fail=None):
        self.fail = fail

    def status(self):
        if self.fail:
            raise self.fail
        return {"peers": 0}


def context(client, **services):
    return core.ConnectionContext(client, 9, ("10.0.0.1", 4000), core.CursorRegistry(), **services)


# --- serverStatus ----------------------------------------------------------------------------------

STATUS_KEYS = ["host", "version", "process", "pid", "uptime", "uptimeMillis", "uptimeEstimate",
               "localTime", "connections", "opcounters", "mem", "logicalSessionRecordCache",
               "storageEngine", "ok"]


def test_server_status_over_pymongo(server):
    with MongoClient("127.0.0.1", server.port) as mongo:
        status = mongo.admin.command("serverStatus")
        assert list(status)[:len(STATUS_KEYS)] == STATUS_KEYS
        assert (status["version"], status["process"]) == ("7.0.0-nimbat", "nimbat")
        assert status["pid"] > 0 and status["uptime"] >= 0
        assert status["uptimeEstimate"] == int(status["uptime"])
        assert isinstance(status["localTime"], datetime.datetime)
        assert list(status["mem"]) == ["bits", "resident", "virtual", "supported", "note"]
        assert status["mem"]["resident"] > 0
        assert status["storageEngine"] == {"name": "tarn", "uri": "tarn:", "engine": "nimbat-engine/tarn"}
        assert "sync" not in status and status["ok"] == 1.0
        before = status["opcounters"]["command"]
        assert mongo.admin.command("serverStatus")["opcounters"]["command"] > before


def test_connections_current_counts_the_open_clients(server):
    conns = [RawConnection(server.port) for _ in range(3)]
    try:
        for conn in conns:
            admin(conn, {"ping": 1})  # answered: the server has counted the connection
        assert admin(conns[0], {"serverStatus": 1})["connections"]["current"] == 3
        assert admin(conns[0], {"connPoolStats": 1})["numClientConnections"] == 3
        conns.pop().close()
        while admin(conns[0], {"serverStatus": 1})["connections"]["current"] != 2:
            pass  # the server notices the close when it reads the end of the stream
        stats = admin(conns[0], {"connPoolStats": 1})
        assert list(stats) [:8] == ["numClientConnections", "numAScopedConnections", "totalInUse",
                                    "totalAvailable", "totalCreated", "totalRefreshing", "pools", "ok"]
        assert stats["totalInUse"] == 2 and stats["totalCreated"] == 3 and stats["pools"] == {}
    finally:
        for conn in conns:
            conn.close()


def test_server_status_fallbacks_and_sync(client):
    ctx = context(client, sync_mgr=SyncManager())
    status = dispatch(ctx, {"serverStatus": 1})
    assert status["sync"] == {"peers": 0} and list(status).index("sync") == list(status).index("ok") + 1
    failing = dispatch(context(client, sync_mgr=SyncManager(ValueError("x"))), {"serverStatus": 1})
    assert "sync" not in failing and failing["ok"] == 1.0


# --- parameters, logs, command list ----------------------------------------------------------------

def test_get_and_set_parameter(server):
    with RawConnection(server.port) as conn:
        assert list(admin(conn, {"getParameter": "logLevel"}))[:2] == ["logLevel", "ok"]
        assert admin(conn, {"getParameter": "logLevel"})["logLevel"] == 0
        missing = admin(conn, {"getParameter": "noSuch"})
        assert (missing["code"], missing["errmsg"]) == (72, "no such parameter: noSuch")
        bad = admin(conn, {"getParameter": 1})
        assert (bad["code"], bad["errmsg"]) == (72, "no option found to get")
        every = admin(conn, {"getParameter": 1, "allParameters": True})
        assert every["transactionLifetimeLimitSeconds"] == 60 and every["ok"] == 1.0
        assert admin(conn, {"getParameter": "*"})["slowOpSampleRate"] == 1.0
        changed = admin(conn, {"setParameter": 1, "logLevel": 2, "comment": "c"})
        assert changed["was"] == {"logLevel": {"was": 0, "now": 2}}  # comment is a command argument
        assert server.services["param_store"].get("logLevel") == 2


def test_cursor_timeout_millis_reaches_the_idle_cursors(server):
    with MongoClient("127.0.0.1", server.port) as mongo:
        mongo.test.timed.insert_many([{"_id": i} for i in range(1000)])
        assert mongo.admin.command("setParameter", 1, cursorTimeoutMillis=500)["ok"] == 1.0
        cursor_id = mongo.test.command("find", "timed", batchSize=2)["cursor"]["id"]
        assert cursor_id != 0

        def gone():
            try:
                mongo.test.command("getMore", bson.Int64(cursor_id), collection="timed", batchSize=1)
            except OperationFailure as e:
                return e.code == 43  # CursorNotFound
            return False

        # Left alone for a few seconds it is gone, long before the ten minutes of the default; a
        # getMore that still finds it (a busy machine) uses one of its many documents and tries again.
        deadline = time.monotonic() + 60
        while True:
            time.sleep(2)
            if gone():
                break
            assert time.monotonic() < deadline, "the idle cursor outlived cursorTimeoutMillis"


def test_get_log_and_log_rotate(server):
    # The server's log holds what the package's Python loggers write, as its own lines do.
    logging.getLogger("nimbat.test").warning("line one")
    with RawConnection(server.port) as conn:
        log = admin(conn, {"getLog": "global"})
        assert any(line.endswith(" W TEST [main] line one") for line in log["log"]), log["log"]
        assert log["totalLinesWritten"] >= 1
        assert admin(conn, {"getLog": 1})["log"] == log["log"]  # not a str: read as "global"
        warnings = admin(conn, {"getLog": "startupWarnings"})
        assert (warnings["totalLinesWritten"], warnings["log"]) == (0, [])
        other = admin(conn, {"getLog": "other"})
        assert (other["code"], other["errmsg"]) == (72, "unknown getLog type: other")
        assert admin(conn, {"logRotate": 1})["ok"] == 1.0
        opts = admin(conn, {"getCmdLineOpts": 1})
        assert isinstance(opts["argv"], list) and opts["parsed"] == {}


def test_log_rotate_rolls_rotating_handlers(tmp_path, client):
    rolled = []

    class Rotating(logging.Handler):
        def doRollover(self):
            rolled.append(True)

    handler = Rotating()
    logging.root.addHandler(handler)
    try:
        assert dispatch(context(client), {"logRotate": 1})["ok"] == 1.0
    finally:
        logging.root.removeHandler(handler)
    assert rolled == [True]


def test_list_commands(server, monkeypatch):
    monkeypatch.setitem(registry._HANDLERS, "pyOnly", lambda ctx, cmd, seq: {"ok": 1.0})
    with MongoClient("127.0.0.1", server.port) as mongo:
        commands = mongo.admin.command("listCommands")["commands"]
    assert list(commands)[0] == "pyOnly"
    assert commands["serverStatus"]["adminOnly"] is True and commands["find"]["adminOnly"] is False
    assert all(entry["slaveOk"] is True and entry["help"] == "" for entry in commands.values())
    assert set(core.native_handler_names()) <= set(commands)


# --- replication, sharding, monitoring -------------------------------------------------------------

def test_replica_set_status_leaves_the_client_usable(mongo):
    for name in ("replSetGetStatus", "replSetGetConfig"):
        with pytest.raises(OperationFailure) as refused:
            mongo.admin.command(name)
        assert (refused.value.code, refused.value.details["codeName"]) == (76, "NoReplicationEnabled")
    assert mongo.test.items.insert_one({"_id": 1}).acknowledged  # the server was not marked unknown


def test_standalone_answers(server):
    with RawConnection(server.port) as conn:
        status = admin(conn, {"replSetGetStatus": 1})
        assert (status["code"], status["codeName"]) == (76, "NoReplicationEnabled")
        assert status["errmsg"] == "replSetGetStatus requires sync to be configured"
        config = admin(conn, {"replSetGetConfig": 1})
        assert (config["code"], config["errmsg"]) == (76, "nimbat is standalone, not a replica set member")
        assert admin(conn, {"client.sync": 1})["sync"] is None
        assert admin(conn, {"shardingState": 1})["enabled"] is False
        assert admin(conn, {"features": 1})["oidMachine"] == admin(conn, {"serverStatus": 1})["pid"]
        nonce = admin(conn, {"getnonce": 1})["nonce"]
        assert len(nonce) == 16 and int(nonce, 16) >= 0 and nonce == nonce.lower()
        fsync = admin(conn, {"fsync": 1, "lock": True, "async": True})
        assert list(fsync)[:5] == ["numFiles", "ok", "lockCount", "info", "async"]
        assert list(admin(conn, {"fsync": 1}))[:2] == ["numFiles", "ok"] and "lockCount" not in admin(conn, {"fsync": 1})


def test_replication_answers_with_a_sync_manager(client):
    status = dispatch(context(client, sync_mgr=SyncManager()), {"replSetGetStatus": 1})
    assert status["set"] == "nimbat" and status["sync"] == {"peers": 0}
    assert status["members"] == [{"_id": 0, "name": "localhost", "state": 1, "stateStr": "PRIMARY"}]
    assert dispatch(context(client, sync_mgr=SyncManager()), {"client.sync": 1})["sync"] == {"peers": 0}
    failed = dispatch(context(client, sync_mgr=SyncManager(ValueError("x"))), {"client.sync": 1})
    assert (failed["code"], failed["codeName"], failed["errmsg"]) == (1, "InternalError", "x")


def test_free_monitoring(server):
    with RawConnection(server.port) as conn:
        assert admin(conn, {"getFreeMonitoringStatus": 1})["state"] == "disabled"
        assert admin(conn, {"setFreeMonitoring": 1, "action": "enable"})["ok"] == 1.0
        assert admin(conn, {"getFreeMonitoringStatus": 1})["state"] == "enabled"
        for action, text in (("Enable", "invalid action: Enable"), (None, "invalid action: ")):
            doc = {"setFreeMonitoring": 1} if action is None else {"setFreeMonitoring": 1, "action": action}
            reply = admin(conn, doc)
            assert (reply["code"], reply["errmsg"]) == (72, text)


def test_lock_info_modes(client):
    tracker = core.OperationTracker()
    ctx = context(client, op_tracker=tracker)
    for op in ("query", "getmore", "insert"):
        tracker.start_op(op, "app." + op, {}, 1)
    entries = dispatch(ctx, {"lockInfo": 1})["lockInfo"]
    modes = {e["resourceId"]: e["granted"][0]["mode"] for e in entries}
    assert modes == {"app.query": "IS", "app.getmore": "IS", "app.insert": "IX", "test": "IX"}
    assert all(e["pending"] == [] for e in entries)


# --- diagnostics -----------------------------------------------------------------------------------

def test_kill_op_and_current_op(server):
    with RawConnection(server.port) as conn:
        assert admin(conn, {"killOp": 1, "op": 5})["info"] == "operation 5 not found"
        missing = admin(conn, {"killOp": 1})
        assert (missing["code"], missing["errmsg"]) == (72, "killOp requires 'op' field")
        (own,) = admin(conn, {"currentOp": 1})["inprog"]
        assert own["command"]["currentOp"] == 1


def test_current_op_shows_other_connections_only_with_all(server, monkeypatch):
    gate = threading.Event()
    monkeypatch.setitem(registry._HANDLERS, "slow", lambda ctx, cmd, seq: gate.wait(30) and {"ok": 1.0})
    with RawConnection(server.port) as busy, RawConnection(server.port) as conn:
        worker = threading.Thread(target=lambda: busy.command({"slow": 1, "$db": "admin"}))
        worker.start()
        try:
            while not any("slow" in op["command"] for op in admin(conn, {"currentOp": 1, "$all": True})["inprog"]):
                pass
            mine = admin(conn, {"currentOp": 1})["inprog"]
            assert [op["command"].get("currentOp") for op in mine] == [1]
            slow = [op for op in admin(conn, {"currentOp": 1, "$all": True})["inprog"] if "slow" in op["command"]]
            assert admin(conn, {"killOp": 1, "op": slow[0]["opid"]})["info"] == f"attempting to kill op {slow[0]['opid']}"
        finally:
            gate.set()
            worker.join()


def test_profile_level_two_then_system_profile(server):
    with MongoClient("127.0.0.1", server.port) as mongo:
        assert mongo.admin.command("profile", -1)["was"] == 0
        reply = mongo.admin.command({"profile": 2, "slowms": 50})
        assert (reply["was"], reply["slowms"]) == (0, 100)
        assert (server.services["profiler"].level, server.services["profiler"].slow_ms) == (2, 50)
        mongo.admin.command("ping")
        mongo.admin.command("getParameter", "logLevel")
        listing = mongo.admin.command("system.profile")
        assert listing["cursor"]["id"] == 0 and listing["cursor"]["ns"] == "admin.system.profile"
        recent = [entry["command"] for entry in listing["cursor"]["firstBatch"]]
        assert [list(c)[0] for c in recent[-2:]] == ["ping", "getParameter"]
        limited = mongo.admin.command({"system.profile": 1, "limit": 1})["cursor"]["firstBatch"]
        assert len(limited) == 1 and "system.profile" in limited[0]["command"]  # the listing before
        assert mongo.admin.command("setProfilingLevel", 0)["was"] == 2


def test_the_profile_shows_no_password_and_the_user_gets_it(server):
    with MongoClient("127.0.0.1", server.port) as mongo:
        mongo.admin.command("profile", 2)
        mongo.app.command("createUser", "ann", pwd="first", roles=["read"])
        mongo.app.command("updateUser", "ann", pwd="second")
        listing = mongo.admin.command("system.profile")["cursor"]["firstBatch"]
        shown = [e["command"] for e in listing if list(e["command"])[0] in ("createUser", "updateUser")]
        assert [c["pwd"] for c in shown] == ["xxx", "xxx"]
    with MongoClient("127.0.0.1", server.port, username="ann", password="second", authSource="app") as ann:
        assert ann.app.command("ping")["ok"] == 1.0
    with MongoClient("127.0.0.1", server.port) as mongo:
        mongo.app.command("dropUser", "ann")


def test_connection_status_and_top(server):
    with RawConnection(server.port) as conn:
        auth = admin(conn, {"connectionStatus": 1})["authInfo"]
        assert auth == {"authenticatedUsers": [], "authenticatedUserRoles": []}
        admin(conn, {"ping": 1})
        assert "admin" in admin(conn, {"top": 1})["totals"]


def test_connection_status_of_a_logged_in_context(client):
    ctx = context(client)
    ctx.authenticated_user = "ann"
    assert dispatch(ctx, {"connectionStatus": 1})["authInfo"]["authenticatedUsers"] == []
    ctx.authenticated_db = "admin"
    auth = dispatch(ctx, {"connectionStatus": 1})["authInfo"]
    assert auth == {"authenticatedUsers": [{"user": "ann", "db": "admin"}], "authenticatedUserRoles": []}


def test_explain(client):
    ctx = context(client)
    plan = dispatch(ctx, {"explain": {"find": "c", "filter": {"a": 1}}, "$db": "d"})["queryPlanner"]
    assert "execution_plan" in plan or "plan" in plan
    fallback = {"winningPlan": {"stage": "UNKNOWN"}}
    for inner in ({"count": "c"}, {"find": ""}, {"find": 5, "aggregate": "c"}, "find"):
        assert dispatch(ctx, {"explain": inner})["queryPlanner"] == fallback
    assert dispatch(ctx, {"explain": {"aggregate": "c", "pipeline": []}})["ok"] == 1.0
    bad = dispatch(ctx, {"explain": {"find": "a..b"}})
    assert bad["code"] == 73
