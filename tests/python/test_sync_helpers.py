"""Synchronisation helpers: checksums, Extended JSON hooks, vector clocks, tombstones, conflict
rules, field merges and CRDT merges."""

import datetime
import hashlib
import json
import math
import time

import pytest

import nimbat._nimbat_core as core


def oracle_checksum(doc):
    text = json.dumps(doc, sort_keys=True, default=str)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


# ---- checksums and Extended JSON ---------------------------------------------------------------

@pytest.mark.parametrize("doc", [
    {"b": 1, "a": [1, 2]},
    {},
    {"é": "ünïcode", "n": None, "f": 1.5, "nested": {"z": 1, "y": [True, {"k": "v"}]}},
    {"when": datetime.datetime(2024, 1, 2, 3, 4, 5), "oid": core.ObjectId("5f1d7a9e8b3c4d2e1f0a9b8c")},
])
def test_doc_checksum_is_sha256_of_the_sorted_json_text(doc):
    assert core.doc_checksum(doc) == oracle_checksum(doc)


def test_doc_checksum_known_values_and_refusals():
    assert core.doc_checksum({}) == "44136fa355b3678a"
    assert core.doc_checksum({"b": 1, "a": [1, 2]}) == "3813f9409eb0095b"
    assert core.doc_checksum({"a": [1, 2], "b": 1}) == "3813f9409eb0095b"
    assert core.doc_checksum(None) is None
    for bad in ([1], "{}", 5):
        with pytest.raises(ValueError, match=r"^doc_checksum expects a dict or None$"):
            core.doc_checksum(bad)
    with pytest.raises(TypeError):  # json.dumps cannot sort keys of mixed types
        core.doc_checksum({1: "a", "b": 2})


def test_ejson_hooks_round_trip_object_ids():
    oid = core.ObjectId()
    assert core.ejson_default(oid) == {"$oid": str(oid)}
    assert core.ejson_default(5) == "5"
    text = json.dumps({"_id": oid, "n": 1}, default=core.ejson_default)
    back = json.loads(text, object_hook=core.ejson_object_hook)
    assert back == {"_id": oid, "n": 1} and type(back["_id"]) is core.ObjectId

    upper = {"$oid": "5F1D7A9E8B3C4D2E1F0A9B8C"}
    assert core.ejson_object_hook(upper) == core.ObjectId("5f1d7a9e8b3c4d2e1f0a9b8c")
    for kept in ({"$oid": str(oid), "x": 1}, {"$oid": "abc"}, {"$oid": "g" * 24}, {"$oid": 5}, {}):
        assert core.ejson_object_hook(kept) is kept
    with pytest.raises(TypeError, match="^argument 'd': "):
        core.ejson_object_hook([("$oid", str(oid))])


# ---- VectorClock -------------------------------------------------------------------------------

VC = core.VectorClock


@pytest.mark.parametrize("a, b, a_dominates, b_dominates, concurrent", [
    ({}, {}, True, True, False),
    ({"a": 1}, {"a": 1}, False, False, True),
    ({"a": 2, "b": 1}, {"a": 1}, True, False, False),
    ({"a": 2}, {"b": 1}, False, False, True),
    ({"a": 1}, {}, True, False, False),
    ({"a": 1, "b": 0}, {"a": 1}, False, False, True),
])
def test_vector_clock_order(a, b, a_dominates, b_dominates, concurrent):
    x, y = VC(a), VC(b)
    assert x.dominates(y) is a_dominates
    assert y.dominates(x) is b_dominates
    assert x.concurrent_with(y) is concurrent and y.concurrent_with(x) is concurrent


def test_vector_clock_tick_merge_and_round_trip():
    clock = VC()
    clock.tick("n1")
    clock.tick("n1")
    clock.tick("n2")
    assert clock.to_dict() == {"n1": 2, "n2": 1}
    clock.merge(VC({"n1": 1, "n3": 7, "n4": -3}))
    assert clock.to_dict() == {"n1": 2, "n2": 1, "n3": 7, "n4": 0}
    again = VC.from_dict(clock.to_dict())
    assert type(again) is VC and again.to_dict() == clock.to_dict()
    assert type(clock.from_dict()) is VC and clock.from_dict().to_dict() == {}
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        clock.merge(clock)
    top = VC({"n": 2**63 - 1})
    top.tick("n")
    assert top.to_dict() == {"n": 2**63 - 1}


@pytest.mark.parametrize("call, exc, message", [
    (lambda: VC([1]), TypeError, "argument 'state': "),
    (lambda: VC({1: 1}), TypeError, "argument 'state': "),
    (lambda: VC({"a": 1.5}), TypeError, "argument 'state': "),
    (lambda: VC({"a": 2**63}), OverflowError, ""),
    (lambda: VC().tick(5), TypeError, "argument 'node_id': "),
    (lambda: VC().merge({"a": 1}), TypeError, "argument 'other': "),
    (lambda: VC().dominates(None), TypeError, "argument 'other': "),
])
def test_vector_clock_refusals(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(message)


# ---- TombstoneRegistry -------------------------------------------------------------------------

def test_tombstones_expire_after_their_ttl():
    reg = core.TombstoneRegistry(10)
    now = time.time()
    reg.load({"old": now - 11, "young": now - 9, "future": now + 100, "nan": math.nan})
    reg.mark_deleted(5)
    assert all(reg.is_tombstoned(k) for k in ("old", "young", "future", "nan", 5, "5"))
    assert reg.expire() == 1
    assert not reg.is_tombstoned("old")
    assert sorted(reg.to_dict()) == ["5", "future", "nan", "young"]
    assert reg.expire() == 0
    assert core.TombstoneRegistry(0.0).expire() == 0


def test_tombstone_registry_round_trip_and_refusals():
    reg = core.TombstoneRegistry()
    reg.mark_deleted(core.ObjectId("5f1d7a9e8b3c4d2e1f0a9b8c"))
    saved = reg.to_dict()
    assert list(saved) == ["5f1d7a9e8b3c4d2e1f0a9b8c"] and isinstance(saved["5f1d7a9e8b3c4d2e1f0a9b8c"], float)
    other = core.TombstoneRegistry(ttl_sec=1)
    other.load(saved)
    assert other.to_dict() == saved
    with pytest.raises(TypeError, match="^argument 'data': "):
        other.load({"x": 1.0, 2: 3.0})
    with pytest.raises(TypeError, match="^argument 'data': "):
        other.load({"x": "soon"})
    assert other.to_dict() == saved  # a refused load changes nothing
    with pytest.raises(TypeError, match="^argument 'ttl_sec': "):
        core.TombstoneRegistry("a week")


# ---- conflict rules and diffs ------------------------------------------------------------------

def test_lww_and_fixed_winners():
    local, remote = {"_lastModified": 2.0, "v": "l"}, {"_lastModified": 1.0, "v": "r"}
    assert core.lww(local, remote) is local
    tie = {"_lastModified": 2}
    assert core.lww(local, tie) is tie
    a, b = {}, {}
    assert core.lww(a, b) is b
    nan_local = {"_lastModified": math.nan}
    assert core.lww(nan_local, {"_lastModified": 5}) is nan_local
    unreadable = {"_lastModified": "x"}  # counts as 0.0
    assert core.lww(unreadable, {"_lastModified": -1.0}) is unreadable
    assert core.local_wins(local, remote) is local
    assert core.remote_wins(local, remote) is remote
    with pytest.raises(TypeError, match="^argument '_remote': "):
        core.local_wins({}, [])


def test_diff_fields_and_sync_diff():
    assert core.diff_fields({"_id": 1, "a": 1}, {"_id": 2, "a": 1}) == set()
    assert core.diff_fields({"a": 1}, {"b": 1}) == {"a", "b"}
    assert core.diff_fields({"a": 1, 5: "x"}, {"a": 1.0}) == set()
    assert core.sync_diff({"a": 1, "_lastModified": 1}, {"a": 1, "_lastModified": 2}) == (set(), False)
    assert core.sync_diff({"a": 1}, {"a": 2, "_lastModified": 2}) == ({"a"}, True)

    class Angry:
        def __eq__(self, other):
            raise ValueError("no comparing")

    with pytest.raises(ValueError, match="no comparing"):
        core.diff_fields({"a": Angry()}, {"a": 1})


def test_field_merge():
    local = {"_id": 1, "x": "lx", "only_local": 1, "_lastModified": 2.0}
    remote = {"_id": 2, "x": "rx", "y": "ry", "_lastModified": 1.0}
    merged = core.field_merge(local, remote)
    assert merged == {"_id": 1, "x": "rx", "only_local": 1, "_lastModified": 1.0, "y": "ry"}
    assert list(merged)[:4] == ["_id", "x", "only_local", "_lastModified"]
    assert local["x"] == "lx"  # the inputs are left alone
    # both changed x: the newer side wins (local here), ties to remote
    assert core.field_merge(local, remote, ["x"], ["x"])["x"] == "lx"
    assert core.field_merge({"x": 1, "_lastModified": 1}, {"x": 2, "_lastModified": 1}, {"x"}, {"x"})["x"] == 2
    assert core.field_merge(local, remote, ("x",), None)["x"] == "lx"
    # local deleted x: it is not brought back from remote
    assert "x" not in core.field_merge({"a": 1}, {"x": 5}, ["x"])
    assert core.field_merge({"a": 1}, {"_id": 9})["_id"] == 9
    with pytest.raises(TypeError, match="^argument 'remote_changed': "):
        core.field_merge({}, {}, None, ["x", 1])


# ---- CRDT merges -------------------------------------------------------------------------------

@pytest.mark.parametrize("local, remote, expected", [
    ([1, 2], [2, 3], [1, 2, 3]),
    ([1, 1], [], [1]),
    ([1], [1.0], [1, 1.0]),
    ([{"a": 1, "b": 2}], [{"b": 2, "a": 1}, [1]], [{"a": 1, "b": 2}, [1]]),
])
def test_crdt_set_merge(local, remote, expected):
    assert core.crdt_set_merge(local, remote) == expected


def test_crdt_set_merge_of_non_lists_returns_remote_itself():
    remote = [1]
    assert core.crdt_set_merge((1, 2), remote) is remote
    assert core.crdt_set_merge([1], "x") == "x"


@pytest.mark.parametrize("local, remote, expected, kind", [
    (3, 5, 5, int), (3, 5.0, 5.0, float), (7, 2, 7, int), ("n/a", 5, 5, int), (3, "n/a", "n/a", str),
    (math.nan, 4, 4.0, float), (True, 0, 1, int), (-(2**70), -(2**70), -(2**63), int),
])
def test_crdt_counter_merge(local, remote, expected, kind):
    got = core.crdt_counter_merge(local, remote)
    assert got == expected and type(got) is kind


def test_crdt_merge_doc():
    local = {"_id": 1, "tags": ["a", "b"], "hits": 3, "name": "old", "only_local": True, "_lastModified": 1}
    remote = {"_id": 2, "tags": ["b", "c"], "hits": 2, "name": "new", "only_remote": 1, "_lastModified": 1}
    merged = core.crdt_merge_doc(local, remote, {"tags": "set", "hits": "counter", "name": "lww"})
    assert merged == {"_id": 1, "tags": ["a", "b", "c"], "hits": 3, "name": "new", "only_local": True,
                      "_lastModified": 1, "only_remote": 1}
    # without annotations the newer version wins field by field (remote on ties)
    newer_local = dict(local, _lastModified=5)
    assert core.crdt_merge_doc(newer_local, remote)["tags"] == ["a", "b"]
    assert core.crdt_merge_doc(local, remote)["tags"] == ["b", "c"]
    assert "_id" not in core.crdt_merge_doc({"a": 1}, {"_id": 3})
    with pytest.raises(TypeError, match="^argument 'crdt_fields': "):
        core.crdt_merge_doc({}, {}, {"tags": 1})
    with pytest.raises(TypeError, match="^argument 'remote_doc': "):
        core.crdt_merge_doc({}, None)
