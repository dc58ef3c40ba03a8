"""Normalisation and swapping of PyMongo values; the module without PyMongo's bson installed."""

import re

import bson
import pytest

from nimbat._nimbat_core import (
    ObjectId,
    from_pymongo,
    normalize_inbound,
    normalize_outbound,
    normalize_outbound_docs,
    to_pymongo,
)
from nimbat.objectid import _PyObjectId
from support import run_python

HEX = "65a1b2c3d4e5f60718293a4b"


def nest(depth, leaf):
    """A document whose innermost field holds `leaf` at `depth` (its own fields are depth 1)."""
    doc = {"x": leaf}
    for _ in range(depth - 1):
        doc = {"x": doc}
    return doc


def test_inbound():
    doc = {"_id": bson.ObjectId(HEX), "d": bson.Decimal128("1.5"), 7: "int key",
           "r": [bson.Regex("^a", 2), bson.Regex("b")], "t": (bson.ObjectId(HEX),), "n": None}
    out = normalize_inbound(doc)
    assert out == {"_id": ObjectId(HEX), "d": 1.5, 7: "int key",
                   "r": [{"$regex": "^a", "$options": "i"}, {"$regex": "b", "$options": ""}],
                   "t": (bson.ObjectId(HEX),), "n": None}
    assert type(out["_id"]) is ObjectId and type(out["d"]) is float
    assert out["t"] is doc["t"]
    assert doc["_id"] == bson.ObjectId(HEX)  # the argument is untouched
    assert normalize_inbound(None) is None
    marker = object()
    assert normalize_inbound(marker) is marker
    assert normalize_inbound([bson.ObjectId(HEX)]) == [bson.ObjectId(HEX)]


def test_outbound():
    doc = {"_id": HEX, "ref": HEX, "sub": {"_id": HEX.upper(), "o": ObjectId(HEX)},
           "l": [HEX, {"_id": HEX}], "short": {"_id": HEX[:-1]}}
    out = normalize_outbound(doc)
    oid = bson.ObjectId(HEX)
    assert out == {"_id": oid, "ref": HEX, "sub": {"_id": oid, "o": oid}, "l": [HEX, {"_id": oid}],
                   "short": {"_id": HEX[:-1]}}
    assert type(out["sub"]["o"]) is bson.ObjectId
    assert out is not doc and out["sub"] is not doc["sub"] and doc["_id"] == HEX
    assert normalize_outbound(None) is None and normalize_outbound(5) == 5
    with pytest.raises(TypeError):
        normalize_outbound({1: "x"})
    assert normalize_inbound({1: "x"}) == {1: "x"}


def test_outbound_docs():
    first = {"a": 1}
    out = normalize_outbound_docs([first, None, 5])
    assert out == [{"a": 1}, None, 5] and out[0] is not first
    assert normalize_outbound_docs([]) == []
    with pytest.raises(TypeError, match=r"^argument 'docs'"):
        normalize_outbound_docs(({"a": 1},))


@pytest.mark.parametrize("fn", [normalize_inbound, normalize_outbound])
def test_depth_limit(fn):
    assert fn(nest(100, 1)) == nest(100, 1)
    assert fn(nest(99, [1])) == nest(99, [1])
    for doc in (nest(101, 1), nest(100, [1]), nest(100, {"y": None})):
        with pytest.raises(ValueError, match="^document exceeds maximum nesting depth of 100$"):
            fn(doc)


def test_to_and_from_pymongo():
    oid = ObjectId(HEX)
    value = {"a": [oid, {"b": oid}], "c": (oid,), "p": _PyObjectId(HEX), "s": HEX}
    out = to_pymongo(value)
    assert out == {"a": [bson.ObjectId(HEX), {"b": bson.ObjectId(HEX)}], "c": (oid,),
                   "p": bson.ObjectId(HEX), "s": HEX}
    assert type(out["a"][0]) is bson.ObjectId and out["c"] is value["c"]
    assert to_pymongo(oid) == bson.ObjectId(HEX)

    back = from_pymongo({"x": [bson.ObjectId(HEX)], "t": (bson.ObjectId(HEX),)})
    assert type(back["x"][0]) is ObjectId and back["x"][0].binary == bytes.fromhex(HEX)
    assert type(back["t"][0]) is bson.ObjectId
    assert from_pymongo(bson.ObjectId(HEX)) == ObjectId(HEX)


def test_swapping_has_no_depth_limit_but_never_crashes():
    deep = nest(500, ObjectId(HEX))
    assert to_pymongo(deep) == nest(500, bson.ObjectId(HEX))
    hostile = []
    for _ in range(200_000):
        hostile = [hostile]
    with pytest.raises(RecursionError):
        to_pymongo(hostile)
    with pytest.raises(RecursionError):
        from_pymongo(hostile)


def test_dict_changed_during_walk():
    class Sneaky(bson.ObjectId):
        def __str__(self):
            doc["extra"] = 1
            return HEX

    doc = {"a": Sneaky(HEX)}
    with pytest.raises(RuntimeError, match="changed"):
        from_pymongo(doc)


# Runs with `bson` unimportable: a finder at the front of sys.meta_path refuses it.
WITHOUT_BSON = r"""
import datetime as dt, re, sys, uuid, warnings

class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name == "bson" or name.startswith("bson."):
            raise ModuleNotFoundError("No module named 'bson'", name=name)
        return None

sys.meta_path.insert(0, Blocker())
from nimbat._nimbat_core import (ObjectId, from_bson, from_pymongo, normalize_inbound,
                                 normalize_outbound, normalize_outbound_docs, to_bson, to_pymongo)

HEX = "65a1b2c3d4e5f60718293a4b"
doc = {"_id": HEX, "u": uuid.UUID(int=1), "r": re.compile("a", re.I), "t": (1, 2), "i": 2**40,
       "d": dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc), "s": "$MaxKey", "o": ObjectId(HEX)}
back = from_bson(to_bson(doc))
assert back["_id"] == ObjectId(HEX) and back["u"] == uuid.UUID(int=1).bytes
assert back["r"].flags & re.I and back["t"] == [1, 2] and back["s"] == "MaxKey"
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    assert from_bson(to_bson({"v": {1}})) == {"v": "{1}"}
assert len(caught) == 1

assert to_pymongo({"a": [ObjectId(HEX)]}) == {"a": [HEX]}
value = {"a": [ObjectId(HEX)]}
assert from_pymongo(value) == value
for fn, arg in ((normalize_inbound, {"a": 1}), (normalize_outbound, {"a": 1}),
                (normalize_outbound_docs, [])):
    try:
        fn(arg)
    except ModuleNotFoundError:
        pass
    else:
        raise AssertionError(fn)
assert normalize_inbound(None) is None and normalize_outbound(5) == 5
assert "bson" not in sys.modules
print("ok")
"""


def test_works_without_pymongo():
    out = run_python(WITHOUT_BSON, capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr
