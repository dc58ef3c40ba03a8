"""The wire server's small service objects: operation tracker, profiler, top statistics,
parameter store, last write result, connection counter and free-monitoring state."""

import datetime

import pytest

import nimbat._nimbat_core as core


# --- OperationTracker -----------------------------------------------------------------------------

def test_tracker_ids_only_grow_and_refused_starts_take_none():
    t = core.OperationTracker()
    assert t.active_ops() == []
    assert t.start_op("query", "db.c", {}, 1) == 1
    assert t.start_op("insert", "db.c", {}, 1) == 2
    assert t.finish_op(1) is None
    with pytest.raises(TypeError, match="argument 'command'"):
        t.start_op("query", "db.c", [], 1)
    assert t.start_op("query", "db.c", {}, 1) == 3
    assert t.finish_op(12345) is None
    assert sorted(op["opid"] for op in t.active_ops()) == [2, 3]


def test_tracker_lists_the_command_itself_and_kill_only_flags():
    t = core.OperationTracker()
    command = {"find": "c"}
    op_id = t.start_op("command", "db.$cmd", command, 42)
    command["filter"] = {"x": 1}
    (entry,) = t.active_ops()
    assert list(entry) == ["opid", "active", "op", "ns", "command", "connectionId", "secs_running",
                           "microsecs_running"]
    assert entry["command"] is command and entry["command"]["filter"] == {"x": 1}
    assert (entry["opid"], entry["active"], entry["op"], entry["ns"], entry["connectionId"]) == (
        op_id, True, "command", "db.$cmd", 42)
    assert entry["secs_running"] >= 0 and entry["microsecs_running"] >= entry["secs_running"] * 1000000
    assert t.kill_op(op_id) is True
    assert t.active_ops()[0]["active"] is True
    t.finish_op(op_id)
    assert t.kill_op(op_id) is False


def test_op_entry_has_no_constructor():
    with pytest.raises(TypeError):
        core.OpEntry()


# --- Profiler -------------------------------------------------------------------------------------

def test_profiler_levels_and_threshold():
    p = core.Profiler()
    assert (p.level, p.slow_ms) == (0, 100)
    p.log("query", "db.c", 10000)
    assert p.get_entries() == []
    p.level = 1
    p.log("query", "db.c", 99)
    p.log("query", "db.c", 100)
    assert [e["millis"] for e in p.get_entries()] == [100]
    p.level = 2
    p.log("query", "db.c", 0)
    p.log("query", "db.c", -5)
    p.level = -1  # any level but 0 and 1 records everything
    p.log("query", "db.c", 1)
    assert [e["millis"] for e in p.get_entries()] == [100, 0, -5, 1]
    p.clear()
    assert p.get_entries() == []


def test_profiler_entry_shape():
    p = core.Profiler(level=2)
    p.log("query", "db.c", 5)
    command = {"find": "c"}
    p.log("update", "db.d", 6, command, "IXSCAN { a: 1 }", 120, 3)
    first, second = p.get_entries()
    assert list(first) == ["op", "ns", "millis", "ts", "command", "planSummary", "responseLength", "nreturned"]
    assert first["command"] == {} and first["planSummary"] == "" and first["responseLength"] == 0
    assert first["ts"].tzinfo is datetime.timezone.utc
    assert abs(first["ts"] - datetime.datetime.now(datetime.timezone.utc)).total_seconds() < 600
    assert second["command"] is command
    assert (second["planSummary"], second["responseLength"], second["nreturned"]) == ("IXSCAN { a: 1 }", 120, 3)
    assert p.get_entries()[0] is first  # the stored dicts themselves


def test_profiler_capacity_and_limits():
    p = core.Profiler(level=2, max_entries=3)
    for i in range(5):
        p.log("query", "db.c", i)
    assert [e["millis"] for e in p.get_entries()] == [2, 3, 4]
    assert [e["millis"] for e in p.get_entries(limit=2)] == [3, 4]
    assert p.get_entries(0) == []
    zero = core.Profiler(level=2, max_entries=0)
    zero.log("query", "db.c", 1)
    assert zero.get_entries() == []


TRUNCATED = "the command is larger than the 1048576 bytes a profile entry keeps"


@pytest.mark.parametrize("command, kept", [
    ({"insert": "c", "documents": [{"x": "y" * (1 << 20)}], "$db": "app"}, {"insert": "c", "$truncated": TRUNCATED}),
    ({"ping": "p" * (1 << 21)}, {"$truncated": TRUNCATED}),
    ({"insert": "c", "documents": [{"x": "y"}] * 70000}, {"insert": "c", "$truncated": TRUNCATED}),
    ({"find": "c", "filter": {"x": "y" * ((1 << 20) - 200)}}, None),
])
def test_profiler_keeps_a_truncated_form_of_a_command_over_one_mib(command, kept):
    p = core.Profiler(level=2)
    p.log("insert", "app.c", 1, command)
    (entry,) = p.get_entries()
    if kept is None:
        assert entry["command"] is command
    else:
        assert entry["command"] == kept


def test_profiler_keeps_at_most_32_mib_of_entries_dropping_the_oldest():
    p = core.Profiler(level=2)
    half_mib = {"insert": "c", "documents": [{"x": "y" * (1 << 19)}]}
    for i in range(100):
        p.log("insert", "app.c", i, half_mib)
    millis = [e["millis"] for e in p.get_entries(limit=1000)]
    assert 60 <= len(millis) <= 64 and millis == list(range(100 - len(millis), 100))
    p.clear()
    p.log("query", "app.c", 100, {"find": "c"})
    assert [e["millis"] for e in p.get_entries()] == [100]


def test_profiler_arguments_are_checked_at_every_level():
    p = core.Profiler()
    with pytest.raises(TypeError, match="argument 'command'"):
        p.log("query", "db.c", 1, [1])
    with pytest.raises(TypeError, match="argument 'level'"):
        p.level = "1"
    with pytest.raises(OverflowError):
        p.get_entries(-1)
    with pytest.raises(AttributeError):
        del p.slow_ms


# --- TopStats -------------------------------------------------------------------------------------

PAIRS = ["total", "readLock", "writeLock", "queries", "getmore", "insert", "update", "remove", "commands"]


def pairs(snapshot, ns):
    entry = snapshot[ns]
    assert list(entry) == PAIRS
    return {k: (v["time"], v["count"]) for k, v in entry.items() if v != {"time": 0, "count": 0}}


@pytest.mark.parametrize(
    "op, expected",
    [
        ("queries", {"total": (150, 1), "readLock": (150, 1), "queries": (150, 1)}),
        ("getmore", {"total": (150, 1), "readLock": (150, 1), "getmore": (150, 1)}),
        ("insert", {"total": (150, 1), "writeLock": (150, 1), "insert": (150, 1)}),
        ("remove", {"total": (150, 1), "writeLock": (150, 1), "remove": (150, 1)}),
        ("readLock", {"total": (150, 1), "readLock": (150, 1)}),
        ("find", {"total": (150, 1), "commands": (150, 1)}),
        ("total", {"total": (300, 2)}),
    ],
)
def test_top_stats_pairs(op, expected):
    top = core.TopStats()
    assert top.snapshot() == {}
    top.record("app.users", op, 150)
    assert pairs(top.snapshot(), "app.users") == expected


def test_top_stats_accumulates_and_wraps():
    top = core.TopStats()
    top.record("a.b", "insert", 10)
    top.record("a.b", "insert", 5)
    top.record("a.c", "update", 2**63 - 1)
    top.record("a.c", "update", 2)
    snap = top.snapshot()
    assert pairs(snap, "a.b")["insert"] == (15, 2)
    assert pairs(snap, "a.c")["update"] == (-(2**63) + 1, 2)
    with pytest.raises(TypeError, match="argument 'micros'"):
        top.record("a.b", "insert", 1.5)


LONGEST_NAME = "x" * 120


@pytest.mark.parametrize("ns", ["a." + LONGEST_NAME + "x", "d" * 65, "a.b\0c", "a.$bad", "$a.b", "a.b..c", "a.b/c",
                                "", "a.", " a.b", "a.b "])
def test_top_stats_count_only_valid_namespaces(ns):
    top = core.TopStats()
    top.record(ns, "insert", 1)
    top.record("a." + LONGEST_NAME, "insert", 1)
    top.record("d" * 64, "commands", 1)
    top.record("a.$cmd", "commands", 1)
    assert sorted(top.snapshot()) == sorted(["a." + LONGEST_NAME, "d" * 64, "a.$cmd"])


def test_top_stats_drop_the_least_recently_recorded_namespace_past_ten_thousand():
    top = core.TopStats()
    for i in range(10000):
        top.record(f"db.c{i}", "insert", 1)
    top.record("db.c0", "insert", 1)  # now the most recent; db.c1 the least
    top.record("db.new", "update", 1)
    snap = top.snapshot()
    assert len(snap) == 10000 and "db.c1" not in snap
    assert pairs(snap, "db.c0")["insert"] == (2, 2) and pairs(snap, "db.new")["update"] == (1, 1)


# --- ParameterStore -------------------------------------------------------------------------------

def test_parameter_store_defaults_and_shared_values():
    store = core.ParameterStore()
    everything = store.get_all()
    assert len(everything) == 16
    assert everything["featureCompatibilityVersion"] == {"version": "7.0"}
    assert (store.get("logLevel"), store.get("cursorTimeoutMillis"), store.get("slowOpSampleRate")) == (0, 600000, 1.0)
    assert store.get("ttlMonitorSleepSecs") == 60
    assert store.get("failIndexKeyTooLong") is True and store.get("authenticationMechanisms") == []
    assert store.get("nope") is None
    store.get("featureCompatibilityVersion")["version"] = "6.0"
    assert store.get("featureCompatibilityVersion") == {"version": "6.0"}
    value = object()
    store.set("logLevel", value)
    store.set("new", 1)
    assert store.get("logLevel") is value
    assert store.get_all()["new"] == 1 and len(store.get_all()) == 17


# --- LastWriteResult ------------------------------------------------------------------------------

def test_last_write_result_defaults_and_setters():
    r = core.LastWriteResult()
    assert (r.op, r.n, r.n_modified, r.err, r.upserted_id, r.write_errors) == ("unknown", 0, 0, None, None, [])
    with pytest.raises(TypeError):
        core.LastWriteResult("insert")
    errors = [{"index": 0}]
    r = core.LastWriteResult(op="update", n=2, n_modified=1, err="boom", upserted_id=7, write_errors=errors)
    assert r.write_errors is errors and r.err == "boom" and r.upserted_id == 7
    with pytest.raises(TypeError, match="argument 'write_errors'"):
        r.write_errors = (1,)
    mine = []
    r.write_errors = mine
    assert r.write_errors is mine
    r.err = None
    assert r.err is None
    with pytest.raises(TypeError, match="argument 'n'"):
        r.n = "3"
    with pytest.raises(TypeError, match="argument 'op'"):
        core.LastWriteResult(op=None)


# --- ConnectionCounter and FreeMonitoringState ----------------------------------------------------

def test_connection_counter():
    c = core.ConnectionCounter(max_connections=1024)
    c.disconnect()
    assert c.snapshot() == {"current": 0, "available": 1024, "totalCreated": 0}
    for _ in range(3):
        c.connect()
    c.disconnect()
    assert c.snapshot() == {"current": 2, "available": 1022, "totalCreated": 3}
    small = core.ConnectionCounter(1)
    small.connect()
    small.connect()
    assert small.snapshot()["available"] == -1


def test_free_monitoring_state():
    fm = core.FreeMonitoringState()
    assert fm.state == "disabled"
    fm.set("enable")
    assert fm.state == "enabled"
    fm.set("ENABLE")
    fm.set("disable")
    assert fm.state == "disabled"
    fm.set("whatever")
    assert fm.state == "disabled"
