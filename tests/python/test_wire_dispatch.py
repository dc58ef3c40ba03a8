"""The dispatcher (through rs_dispatch), the command registry, the connection context and the
handshake commands, without a network."""

import logging
import time

import bson
import pytest

import nimbat._ffi_manifest as manifest
import nimbat._nimbat_core as core

EXCEPTIONS = {
    "NamespaceError": core.NamespaceError,
    "TooManySessions": core.TooManySessions,
    "TransactionError": core.TransactionError,
    "DuplicateKeyError": core.DuplicateKeyError,
    "ValidationError": core.ValidationError,
}


class Recorder:
    """Stands in for a service object or the audit module and records every call."""

    def __init__(self, enabled=False):
        self.calls = []
        self.enabled = enabled
        self.next_id = 100

    def start_op(self, *args):
        self.calls.append(("start_op", args))
        self.next_id += 1
        return self.next_id

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs) if kwargs else (name, args))

        return record

    def is_enabled(self):
        return self.enabled

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def spies():
    return {"op_tracker": Recorder(), "top_stats": Recorder(), "profiler": Recorder()}


@pytest.fixture
def ctx(client, spies):
    return core.ConnectionContext(client, 7, ("127.0.0.1", 53000), core.CursorRegistry(), **spies)


def dispatch(ctx, command, handlers=None, sequences=None, exception_types=None, audit=None):
    return core.rs_dispatch(ctx, {} if handlers is None else handlers, command, sequences, core.make_error,
                            core.error_response, EXCEPTIONS if exception_types is None else exception_types,
                            audit)


# --- dispatcher -------------------------------------------------------------------------------------

def test_ping_without_db_gets_test_and_a_stamp(ctx, spies):
    command = {"ping": 1}
    reply = dispatch(ctx, command)
    assert command == {"ping": 1, "$db": "test"}
    assert reply["ok"] == 1.0 and reply["$clusterTime"]["clusterTime"] is reply["operationTime"]
    assert list(reply) == ["ok", "operationTime", "$clusterTime"]
    signature = reply["$clusterTime"]["signature"]
    assert signature["hash"] == bson.Binary(b"\x00" * 20)
    assert isinstance(signature["keyId"], bson.Int64) and signature["keyId"] == 0
    assert spies["op_tracker"].calls[0] == ("start_op", ("command", "test", command, 7))
    assert spies["top_stats"].calls == [("record", ("test", "commands", spies["top_stats"].calls[0][1][2]))]


@pytest.mark.parametrize("name, value, op, category, ns", [
    ("find", "users", "query", "queries", "app.users"),
    ("find", "", "query", "queries", "app"),
    ("find", 5, "query", "queries", "app"),
    ("insert", "c", "insert", "insert", "app.c"),
    ("delete", "c", "remove", "remove", "app.c"),
    ("getMore", 12, "getmore", "getmore", "app"),
    ("listIndexes", "c", "command", "commands", "app.c"),
])
def test_operation_type_category_and_namespace(ctx, spies, name, value, op, category, ns):
    command = {name: value, "$db": "app"}
    reply = dispatch(ctx, command)
    assert "ok" in reply  # served or not, the instrumentation runs all the same
    (start,) = [c for c in spies["op_tracker"].calls if c[0] == "start_op"]
    assert start[1][:2] == (op, ns)
    assert spies["op_tracker"].calls[-1] == ("finish_op", (spies["op_tracker"].next_id,))
    (record,) = spies["top_stats"].calls
    assert record[1][:2] == (ns, category)
    (log,) = spies["profiler"].calls
    assert log[1][:2] == (op, ns) and log[2] == {"command": command, "plan_summary": ""}


def test_a_user_commands_password_shows_as_xxx_to_current_op_and_the_profiler(ctx, spies):
    command = {"updateUser": "nobody", "pwd": "s3cret", "roles": [], "$db": "app"}
    dispatch(ctx, command)
    (start,) = [c for c in spies["op_tracker"].calls if c[0] == "start_op"]
    (log,) = spies["profiler"].calls
    for shown in (start[1][2], log[2]["command"]):
        assert list(shown) == list(command) and shown == {**command, "pwd": "xxx"}
    assert command["pwd"] == "s3cret"  # what the handler was given


def test_early_replies_count_nothing(ctx, spies):
    before = core.get_opcounters()
    empty = dispatch(ctx, {})
    assert empty == {"ok": 0, "errmsg": "empty command document", "code": 59, "codeName": "CommandNotFound"}
    unknown = dispatch(ctx, {"noSuchThing": 1})
    assert unknown["errmsg"] == "no such command: 'noSuchThing'" and "operationTime" not in unknown
    only_db = dispatch(ctx, {"$db": "x"})
    assert only_db["errmsg"] == "no such command: '$db'"
    for spelling in ("Hello", "ismaster ", "PING"):
        assert dispatch(ctx, {spelling: 1})["codeName"] == "CommandNotFound"
    assert core.get_opcounters() == before
    assert spies["op_tracker"].calls == []


def test_python_fallback_is_counted_and_logged(ctx, caplog):
    seen = []

    def handler(c, command, sequences):
        seen.append((c, command, sequences))
        return {"ok": 1}

    before = core.get_opcounters()["command"]
    with caplog.at_level(logging.DEBUG, logger="nimbat.wire.commands"):
        reply = dispatch(ctx, {"custom": 1}, handlers={"custom": handler}, sequences={"docs": [{}]})
    assert reply["ok"] == 1 and "operationTime" in reply
    assert seen == [(ctx, {"custom": 1, "$db": "test"}, {"docs": [{}]})]
    assert core.get_opcounters()["command"] == before + 1
    assert "command 'custom' handled by Python fallback (no Native handler)" in caplog.messages


def test_native_names_win_over_the_python_table(ctx):
    reply = dispatch(ctx, {"ping": 1}, handlers={"ping": lambda *a: {"ok": 0, "from": "python"}})
    assert reply["ok"] == 1.0 and "from" not in reply


class Unmapped(Exception):
    pass


class StorageError(Exception):
    pass


class SubValueError(ValueError):
    pass


@pytest.mark.parametrize("raised, code, code_name", [
    (core.DuplicateKeyError("dup key"), 11000, "DuplicateKey"),
    (core.ValidationError("invalid"), 121, "DocumentValidationFailure"),
    (core.NamespaceError("bad ns"), 73, "InvalidNamespace"),
    (core.TooManySessions("too many"), 261, "TooManyLogicalSessions"),
    (core.TransactionError("no txn"), 251, "NoSuchTransaction"),
    (NotImplementedError("later"), 115, "CommandNotSupported"),
    (SubValueError("sub"), 1, "InternalError"),
    (KeyError("k"), 1, "InternalError"),
    (StorageError("disk"), 1, "InternalError"),
])
def test_exception_mapping(ctx, spies, raised, code, code_name):
    def handler(c, command, sequences):
        raise raised

    table = dict(EXCEPTIONS, StorageError=StorageError)
    reply = dispatch(ctx, {"failing": 1}, handlers={"failing": handler}, exception_types=table)
    assert (reply["ok"], reply["code"], reply["codeName"], reply["errmsg"]) == (0, code, code_name, str(raised))
    assert "operationTime" in reply and spies["op_tracker"].names()[-1] == "finish_op"


def test_error_replies_are_built_without_the_python_builders(ctx):
    def refuse_to_build(*args):
        raise AssertionError("a Python error builder was called")

    def handler(c, command, sequences):
        raise core.DuplicateKeyError("dup key")

    def run(command):
        return core.rs_dispatch(ctx, {"failing": handler}, command, None, refuse_to_build, refuse_to_build,
                                EXCEPTIONS, None)

    assert run({})["codeName"] == "CommandNotFound"
    assert run({"noSuchThing": 1})["code"] == 59
    assert run({"failing": 1})["code"] == 11000


def test_unhandled_errors_are_logged(ctx, caplog):
    def handler(c, command, sequences):
        raise SubValueError("bad")

    with caplog.at_level(logging.ERROR, logger="nimbat.wire.commands"):
        dispatch(ctx, {"failing": 1}, handlers={"failing": handler})
    (record,) = [r for r in caplog.records if r.name == "nimbat.wire.commands"]
    assert record.getMessage() == "Unhandled error in command 'failing'" and record.exc_info[0] is SubValueError


def test_an_unmapped_exception_passes_on_after_instrumentation(ctx, spies):
    audit = Recorder(enabled=True)

    def handler(c, command, sequences):
        raise Unmapped("nobody maps this")

    with pytest.raises(Unmapped, match="nobody maps this"):
        dispatch(ctx, {"failing": 1}, handlers={"failing": handler}, audit=audit)
    assert spies["op_tracker"].names() == ["start_op", "finish_op"]
    assert spies["top_stats"].names() == ["record"] and spies["profiler"].names() == ["log"]
    assert audit.calls == []
    # Without StorageError in the table, that class is tested against the built-ins only.
    def storage_failure(c, command, sequences):
        raise StorageError("disk")

    with pytest.raises(StorageError):
        dispatch(ctx, {"failing": 1}, handlers={"failing": storage_failure})


def test_instrumentation_failures_are_logged_and_dropped(client, caplog):
    class Broken:
        def start_op(self, *args):
            return 1

        def __getattr__(self, name):
            def fail(*args, **kwargs):
                raise RuntimeError(f"{name} broke")
            return fail

    ctx = core.ConnectionContext(client, 1, ("h", 1), core.CursorRegistry(), op_tracker=Broken(),
                                 top_stats=Broken(), profiler=Broken())
    with caplog.at_level(logging.WARNING, logger="nimbat.wire.commands"):
        assert dispatch(ctx, {"ping": 1})["ok"] == 1.0
    assert caplog.messages == ["dispatch instrumentation error in finish_op: finish_op broke",
                               "dispatch instrumentation error in top_stats.record: record broke",
                               "dispatch instrumentation error in profiler.log: log broke"]


@pytest.mark.parametrize("ok, success", [(1, True), (1.0, True), (2, True), (0, False), ("1", False), (None, False)])
def test_audit_reports_success_by_the_numeric_ok(client, ok, success):
    audit = Recorder(enabled=True)
    ctx = core.ConnectionContext(client, 3, ("10.0.0.1", 9), core.CursorRegistry())
    dispatch(ctx, {"answer": "c", "$db": "app"}, handlers={"answer": lambda *a: {"ok": ok}}, audit=audit)
    ((name, args),) = audit.calls
    assert name == "log_command"
    assert args[:6] == ("", "app", "answer", "app.c", "('10.0.0.1', 9)", success)
    assert isinstance(args[6], float)


def test_audit_must_answer_with_a_bool(ctx):
    audit = Recorder(enabled=1)
    with pytest.raises(TypeError):
        dispatch(ctx, {"ping": 1}, audit=audit)


def test_a_fallback_returning_none_fails_at_the_stamp(ctx, spies):
    audit = Recorder(enabled=True)
    with pytest.raises(TypeError):
        dispatch(ctx, {"nothing": 1}, handlers={"nothing": lambda *a: None}, audit=audit)
    assert spies["profiler"].names() == ["log"] and audit.names() == ["log_command"]


def test_lsid_refreshes_the_session(client):
    sessions = core.SessionRegistry()
    ctx = core.ConnectionContext(client, 1, ("h", 1), core.CursorRegistry(), session_registry=sessions)
    assert sessions.count == 0
    dispatch(ctx, {"ping": 1, "lsid": {"id": bson.Binary(b"\x01" * 16, 4)}})
    dispatch(ctx, {"ping": 1, "lsid": None})
    assert sessions.count == 1


UUID = bson.Binary(b"\x01" * 16, 4)

# Each case: an lsid no driver sends, and the code it is refused with.
BAD_LSIDS = {
    "a document without id": ({"x": 1}, 40414),
    "id a string": ({"id": "x" * 36}, 14),
    "id the UUID's text": ({"id": "01010101-0101-0101-0101-010101010101"}, 14),
    "id a number": ({"id": 10 ** 300}, 14),
    "id Binary of subtype 0": ({"id": b"\x01" * 16}, 2),
    "id Binary of subtype 3": ({"id": bson.Binary(b"\x01" * 16, 3)}, 2),
    "id a UUID Binary of 100 bytes": ({"id": bson.Binary(b"\x01" * 100, 4)}, 2),
    "id a UUID Binary of 15 bytes": ({"id": bson.Binary(b"\x01" * 15, 4)}, 2),
    "not a document": ("x" * 36, 14),
    "the id alone": (UUID, 14),
}


@pytest.mark.parametrize("case", BAD_LSIDS)
def test_a_malformed_lsid_is_refused_before_anything_runs(client, case):
    lsid, code = BAD_LSIDS[case]
    sessions = core.SessionRegistry()
    ctx = core.ConnectionContext(client, 1, ("h", 1), core.CursorRegistry(), session_registry=sessions)
    ran = []
    handlers = {"probe": lambda ctx, command, sequences: ran.append(command) or {"ok": 1.0}}
    for fields in ({}, {"txnNumber": bson.Int64(1)}, {"txnNumber": bson.Int64(1), "startTransaction": True,
                                                      "autocommit": False}):
        reply = dispatch(ctx, {"probe": 1, "lsid": lsid, **fields}, handlers)
        assert (reply["ok"], reply["code"]) == (0, code), reply
    assert ran == [] and sessions.count == 0

    # endSessions and refreshSessions take the same ids, and refuse the list before ending any.
    assert dispatch(ctx, {"probe": 1, "lsid": {"id": UUID}}, handlers)["ok"] == 1.0
    for name in ("endSessions", "refreshSessions"):
        reply = dispatch(ctx, {name: [{"id": UUID}, lsid], "$db": "admin"})
        assert (reply["ok"], reply["code"]) == (0, code), reply
    assert sessions.count == 1


def test_an_lsid_may_carry_fields_beside_its_id(client):
    sessions = core.SessionRegistry()
    ctx = core.ConnectionContext(client, 1, ("h", 1), core.CursorRegistry(), session_registry=sessions)
    lsid = {"id": UUID, "uid": bson.Binary(b"\x02" * 32, 0)}
    assert dispatch(ctx, {"ping": 1, "lsid": lsid})["ok"] == 1.0
    assert sessions.count == 1
    assert dispatch(ctx, {"endSessions": [lsid], "$db": "admin"})["ok"] == 1.0
    assert sessions.count == 0


def expire_idle(sessions, session):
    time.sleep(0.01)  # some time passes, and a registry with a timeout of 0 lets the idle go
    sessions.expire()


def end_session(sessions, session):
    sessions.end([session])


@pytest.mark.parametrize("make_room", [expire_idle, end_session])
def test_a_table_of_sessions_holding_state_refuses_commands_of_new_sessions_only(client, make_room):
    sessions = core.SessionRegistry(timeout_minutes=0, max_sessions=2)
    cursors = core.CursorRegistry()
    ctx = core.ConnectionContext(client, 1, ("h", 1), cursors, session_registry=sessions)
    known, other, new = ({"id": bson.Binary(bytes([n]) * 16, 4)} for n in (1, 2, 3))
    ran = []

    def probe(ctx, command, sequences):
        ran.append(command["lsid"])
        if command["lsid"] == other:
            cursors.create("app.c", [{}, {}, {}], 1)  # an open cursor of the session
        return {"ok": 1.0}

    handlers = {"probe": probe}
    # One session with a cursor open, the other with its transaction open: neither makes room.
    assert dispatch(ctx, {"probe": 1, "lsid": other}, handlers)["ok"] == 1.0
    started = {"probe": 1, "lsid": known, "txnNumber": bson.Int64(5), "startTransaction": True,
               "autocommit": False}
    assert dispatch(ctx, started, handlers)["ok"] == 1.0

    # A new session would run without the transaction numbers its retries are checked against.
    for command in [{"probe": 1}, {"probe": 1, "txnNumber": bson.Int64(1), "startTransaction": True,
                                   "autocommit": False}]:
        reply = dispatch(ctx, {**command, "lsid": new}, handlers)
        assert (reply["ok"], reply["code"], reply["codeName"], reply["errmsg"]) == (
            0.0, 261, "TooManyLogicalSessions", "session limit 2 reached")
    assert ran == [other, known] and sessions.count == 2 and ctx.get_transaction(new) is None

    # A known session keeps working, its transactions with their bookkeeping.
    commit = {"commitTransaction": 1, "lsid": known, "txnNumber": bson.Int64(5), "autocommit": False,
              "$db": "admin"}
    assert dispatch(ctx, dict(commit))["ok"] == 1.0
    assert dispatch(ctx, dict(commit))["ok"] == 1.0  # a commit retried after a lost reply
    stale = dispatch(ctx, {**started, "txnNumber": bson.Int64(4)}, handlers)
    assert stale["codeName"] == "TransactionTooOld"

    make_room(sessions, other)
    assert dispatch(ctx, {"probe": 1, "lsid": new}, handlers)["ok"] == 1.0
    assert ran[-1] == new


def test_rs_dispatch_argument_checks(ctx):
    with pytest.raises(TypeError, match="argument 'handlers'"):
        core.rs_dispatch(ctx, [], {"ping": 1}, None, core.make_error, core.error_response, {}, None)
    with pytest.raises(TypeError, match="argument 'command_doc'"):
        core.rs_dispatch(ctx, {}, [], None, core.make_error, core.error_response, {}, None)
    with pytest.raises(TypeError, match="argument 'exception_types'"):
        core.rs_dispatch(ctx, {}, {"ping": 1}, None, core.make_error, core.error_response, None, None)
    with pytest.raises(TypeError):
        core.rs_dispatch(object(), {}, {"ping": 1}, None, core.make_error, core.error_response, {}, None)
    with pytest.raises(TypeError):
        dispatch(ctx, {1: "x"})


def test_opcounters_and_timestamps():
    core.inc_counter("brandNewCounter")
    assert core.get_opcounters()["brandNewCounter"] == 1
    assert {"insert", "query", "update", "delete", "getmore", "command"} <= set(core.get_opcounters())
    # Ticks of the logical clock: the seconds, and the nanoseconds within them plus one.
    first, second = core.next_timestamp(), core.next_timestamp()
    assert isinstance(first, bson.Timestamp) and second > first
    assert 1 <= first.inc <= 10**9
    with pytest.raises(TypeError):
        core.get_opcounters(1)


# --- registry ---------------------------------------------------------------------------------------

REGISTERED = sorted("""
    hello ismaster isMaster ping buildInfo buildinfo hostInfo whatsmyuri logout saslStart saslContinue
    insert update delete find count distinct getMore killCursors estimatedDocumentCount findAndModify
    findandmodify bulkWrite getLastError getlasterror dataSize startSession endSessions refreshSessions
    killSessions killAllSessions abortTransaction commitTransaction startTransaction listIndexes
    createIndexes dropIndexes reIndex createSearchIndex createSearchIndexes listSearchIndexes aggregate
    mapReduce mapreduce listDatabases listCollections create drop dropDatabase collMod renameCollection
    compact collStats dbStats validate serverStatus getLog getCmdLineOpts getParameter setParameter
    logRotate listCommands getFreeMonitoringStatus fsync getnonce connPoolStats features shardingState
    replSetGetConfig replSetGetStatus setFreeMonitoring lockInfo client.sync usersInfo rolesInfo createUser
    dropUser updateUser grantRolesToUser revokeRolesFromUser connectionStatus explain currentOp killOp top
    profile setProfilingLevel system.profile
""".split())


def test_native_handler_names():
    names = core.native_handler_names()
    assert len(names) == 88 == len(set(names)) and sorted(names) == REGISTERED
    assert core.native_handler_names() == names


def test_aliases_share_their_handler(ctx):
    for name in ("hello", "ismaster", "isMaster"):
        assert dispatch(ctx, {name: 1})["isWritablePrimary"] is True
    ctx.profiler.level = 1
    for name in ("profile", "setProfilingLevel"):
        assert dispatch(ctx, {name: -1})["was"] == 1


# --- connection context ------------------------------------------------------------------------------

def test_context_defaults(client):
    ctx = core.ConnectionContext(client, 5, ("h", 1), core.CursorRegistry(), session_registry=None)
    assert isinstance(ctx.session_registry, core.SessionRegistry)
    assert ctx.free_monitoring.state == "disabled"
    assert ctx.conn_counter.snapshot() == {"current": 0, "available": 1024, "totalCreated": 0}
    assert (ctx.compressor_id, ctx.last_write, ctx.last_plan_summary, ctx.sync_mgr) == (None, None, "", None)
    assert type(ctx.log_buffer).__name__ == "LogBuffer"
    assert ctx.list_known_dbs() == [] and ctx._collections == {} and ctx.authenticated_roles == []
    with pytest.raises(TypeError, match="argument 'connection_id'"):
        core.ConnectionContext(client, "5", ("h", 1), core.CursorRegistry())


def test_context_databases_and_collections(ctx):
    app = ctx.get_db("app")
    assert ctx.get_db("app") is app and ctx.list_known_dbs() == ["app"] and ctx._dbs == {"app": app}
    with pytest.raises(core.NamespaceError):
        ctx.get_db("a.b")  # a name that cannot own tables
    coll = ctx.get_collection("app", "users")
    assert coll is ctx.get_collection("app", "users")
    assert ctx._collections == {}
    with pytest.raises(core.NamespaceError):
        ctx.get_collection("x.y", "c")
    assert "x.y" not in ctx.list_known_dbs()


def test_context_with_a_python_local_client(client):
    class Wrapper:
        def __init__(self, result):
            self.result = result

        def get_db(self, name):
            return self.result

    class Holder:
        def __init__(self, db):
            self._native_db = db

    db = client.get_db("w")
    ctx = core.ConnectionContext(Wrapper(Holder(db)), 1, ("h", 1), None)
    assert ctx.get_db("w") is db
    bad = core.ConnectionContext(Wrapper(42), 1, ("h", 1), None)
    with pytest.raises(RuntimeError, match="get_db returned int: which is neither TarnLocalDB nor has a "
                                           "_native_db attribute"):
        bad.get_db("w")
    worse = core.ConnectionContext(Wrapper(Holder("text")), 1, ("h", 1), None)
    with pytest.raises(RuntimeError, match=r"get_db\(...\)._native_db is str -- expected TarnLocalDB"):
        worse.get_db("w")


def test_context_login_fields(ctx):
    assert ctx.is_authenticated() is False
    ctx.authenticated_user = "alice"
    ctx.authenticated_db = "admin"
    assert ctx.is_authenticated() is True and ctx.authenticated_db == "admin"
    ctx.authenticated_user = None
    assert ctx.is_authenticated() is False
    with pytest.raises(TypeError):
        ctx.authenticated_user = 5
    with pytest.raises(TypeError):
        ctx.last_plan_summary = None
    with pytest.raises(AttributeError):
        ctx.connection_id = 3


# --- handshake commands ------------------------------------------------------------------------------

@pytest.mark.parametrize("requested, listed, compressor", [
    (["zstd", "noop", "snappy"], ["zstd", "snappy"], 3),
    (["zlib", "zlib"], ["zlib", "zlib"], 2),
    (["snappy"], ["snappy"], 1),
    (["lz4"], None, None),
    ("zstd", None, None),
    ({"zstd": 1}, None, None),
    (None, None, None),
])
def test_hello_negotiates_compression(ctx, requested, listed, compressor):
    command = {"hello": 1} if requested is None else {"hello": 1, "compression": requested}
    reply = dispatch(ctx, command)
    assert reply.get("compression") == listed and ctx.compressor_id == compressor


def test_hello_keeps_the_first_compressor_and_refuses_non_text_names(ctx):
    dispatch(ctx, {"hello": 1, "compression": ["zlib"]})
    assert dispatch(ctx, {"hello": 1, "compression": ["snappy"]})["compression"] == ["snappy"]
    assert ctx.compressor_id == 2
    reply = dispatch(ctx, {"hello": 1, "compression": [1]})
    assert (reply["code"], reply["codeName"]) == (1, "InternalError")


def test_hello_reply_fields(ctx):
    reply = dispatch(ctx, {"hello": 1, "helloOk": 1})
    assert list(reply)[:12] == ["ismaster", "isWritablePrimary", "maxBsonObjectSize", "maxMessageSizeBytes",
                                "maxWriteBatchSize", "localTime", "logicalSessionTimeoutMinutes", "connectionId",
                                "minWireVersion", "maxWireVersion", "readOnly", "ok"]
    assert reply["helloOk"] is True and reply["connectionId"] == 7
    assert reply["localTime"].tzinfo is not None
    assert "helloOk" not in dispatch(ctx, {"hello": 1, "helloOk": False})


def test_hello_sasl_mechanisms_do_not_tell_whether_a_user_exists(ctx):
    manifest._USER_STORE["app.bob"] = {"mechanisms": ["SCRAM-SHA-1"]}
    try:
        for name in ("app.bob", "app.nobody", 5):
            reply = dispatch(ctx, {"hello": 1, "saslSupportedMechs": name})
            assert reply["saslSupportedMechs"] == ["SCRAM-SHA-256"]
    finally:
        del manifest._USER_STORE["app.bob"]


def test_build_and_host_info(ctx):
    info = dispatch(ctx, {"buildInfo": 1})
    assert (info["version"], info["gitVersion"], info["bits"]) == ("7.0.0-nimbat", manifest._GIT_VERSION, 64)
    assert info["openssl"] == {"running": "disabled"} and info["javascriptEngine"] == "none"
    assert list(info["buildEnvironment"]) == ["cc", "cxx", "ccflags", "cxxflags", "target_arch", "target_os"]
    assert info["buildEnvironment"]["target_os"] == info["buildEnvironment"]["target_os"].lower()
    host = dispatch(ctx, {"hostInfo": 1})
    assert list(host["system"]) == ["currentTime", "hostname", "cpuAddrSize", "cpuArch", "numCores", "memSizeMB"]
    assert host["system"]["memSizeMB"] > 0 and host["os"]["type"] == info["sysInfo"].split(" ")[0]


def test_whatsmyuri_and_its_address_checks(client):
    ctx = core.ConnectionContext(client, 1, ("127.0.0.1", 53000), None)
    assert dispatch(ctx, {"whatsmyuri": 1})["you"] == "127.0.0.1:53000"
    odd = core.ConnectionContext(client, 1, "not a pair", None)
    assert dispatch(odd, {"whatsmyuri": 1})["codeName"] == "InternalError"


def test_logout_clears_the_login_and_audits(client, monkeypatch):
    audit = Recorder(enabled=True)
    monkeypatch.setattr(manifest, "audit_mod", audit)  # read when the context loads its imports
    ctx = core.ConnectionContext(client, 9, ("127.0.0.1", 1), None)
    ctx.authenticated_user = "alice"
    ctx.authenticated_db = "admin"
    assert dispatch(ctx, {"logout": 1}, audit=Recorder())["ok"] == 1.0
    assert ctx.is_authenticated() is False and ctx.authenticated_db is None
    assert audit.calls == [("log_auth_event", ("logout", "alice", "admin", "('127.0.0.1', 1)", True, ""))]
