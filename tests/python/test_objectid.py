"""The ObjectId class: generation, construction, text forms, comparison, hash, copies, pickling."""

import copy
import datetime as dt
import gc
import pickle
import struct
import threading
import time
import weakref

import pytest

from nimbat._nimbat_core import ObjectId
from support import run_python

HEX = "65a1b2c3d4e5f60718293a4b"


def test_generated_ids_share_process_bytes_and_count_up():
    before = int(time.time())
    a, b = ObjectId(), ObjectId()
    after = int(time.time())
    ra, rb = a.binary, b.binary
    assert before <= struct.unpack(">I", ra[:4])[0] <= after
    assert ra[4:9] == rb[4:9]
    assert int.from_bytes(rb[9:], "big") == (int.from_bytes(ra[9:], "big") + 1) % (1 << 24)
    assert a != b


def test_concurrent_generation_never_repeats():
    seen = []

    def make():
        seen.extend(ObjectId() for _ in range(20000))

    threads = [threading.Thread(target=make) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({o.binary for o in seen}) == 80000


@pytest.mark.parametrize(
    "arg, message",
    [
        ("65a1b2c3d4e5f60718293a4g", "Invalid ObjectId: '65a1b2c3d4e5f60718293a4g'"),
        ("65a1b2c3d4e5", "Invalid ObjectId: '65a1b2c3d4e5'"),
        ("é" * 12, "Invalid ObjectId: '" + "é" * 12 + "'"),
        (5, "Invalid ObjectId: 5"),
        (b"abc", "Invalid ObjectId: b'abc'"),
        (bytearray(12), "Invalid ObjectId: bytearray(b'" + "\\x00" * 12 + "')"),
        (1.5, "Invalid ObjectId: 1.5"),
    ],
)
def test_constructor_rejects(arg, message):
    with pytest.raises(ValueError) as info:
        ObjectId(arg)
    assert str(info.value) == message


def test_constructor_forms_and_bytes_identity():
    upper = ObjectId(HEX.upper())
    assert str(upper) == HEX
    assert repr(upper) == f"ObjectId('{HEX}')"
    assert ObjectId(oid=HEX) == upper

    raw = bytes.fromhex(HEX)
    from_bytes = ObjectId(raw)
    assert from_bytes._bytes is raw and from_bytes.binary is raw
    assert from_bytes == upper

    shared = ObjectId(from_bytes)
    assert shared._bytes is raw

    fresh = ObjectId(HEX)
    assert fresh._bytes is fresh._bytes and fresh._bytes == raw

    for clone in (copy.copy(fresh), copy.deepcopy(fresh), fresh.__deepcopy__({})):
        assert type(clone) is ObjectId and clone == fresh and clone._bytes is not fresh._bytes

    with pytest.raises(TypeError):
        ObjectId(HEX, HEX)
    with pytest.raises(TypeError):
        ObjectId(other=HEX)
    with pytest.raises(UnicodeEncodeError):
        ObjectId("\ud800" * 24)


def test_comparisons():
    low, high = ObjectId("00" * 11 + "01"), ObjectId("ff" + "00" * 11)
    assert low < high and low <= high and high > low and high >= low and low != high
    assert not (low == high) and low <= ObjectId(low) and low == ObjectId(low)
    assert low == str(low) and str(low) == low
    assert ObjectId(HEX) != HEX.upper()
    assert ObjectId(HEX) != HEX + " "
    assert ObjectId(HEX) != 5 and not (ObjectId(HEX) == None)  # noqa: E711
    with pytest.raises(TypeError):
        ObjectId(HEX) < HEX
    assert sorted([high, low]) == [low, high]


def test_hash_is_siphash13_of_length_prefixed_bytes_in_every_process():
    # CPython hashes bytes with SipHash-1-3 too; with PYTHONHASHSEED=0 its key is all zero, so
    # the hash of the length-prefixed message is an independent oracle.
    ids = [ObjectId(HEX), ObjectId(), ObjectId("00" * 12), ObjectId("ff" * 12)]
    script = (
        "import struct, sys\n"
        "for h in sys.argv[1:]:\n"
        "    print(hash(struct.pack('<Q', 12) + bytes.fromhex(h)))\n"
    )
    out = run_python(script, *ids, env={"PYTHONHASHSEED": "0"}, capture_output=True, text=True,
                     check=True).stdout.split()
    assert [hash(o) for o in ids] == [int(x) for x in out]
    assert hash(ObjectId(HEX)) == hash(ObjectId(bytes.fromhex(HEX)))


def test_pickle_and_reduce():
    oid = ObjectId(HEX)
    assert oid.__reduce__() == (ObjectId, (HEX,))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(oid, protocol))
        assert type(back) is ObjectId and back == oid


def test_generation_time():
    assert ObjectId("ffffffff" + "00" * 8).generation_time == dt.datetime(
        2106, 2, 7, 6, 28, 15, tzinfo=dt.timezone.utc)
    assert ObjectId("00" * 12).generation_time == dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)


@pytest.mark.parametrize(
    "value, valid",
    [(ObjectId(HEX), True), (HEX, True), (HEX.upper(), True), (HEX[:-1], False),
     (HEX + "0", False), (HEX[:-1] + "z", False), (bytes(12), False), (None, False),
     (12, False), ("\ud800" * 24, False)],
)
def test_is_valid(value, valid):
    assert ObjectId.is_valid(value) is valid
    assert ObjectId.is_valid(oid=value) is valid


def test_class_rules():
    assert ObjectId.__module__ == "nimbat._nimbat_core"
    with pytest.raises(TypeError):
        type("Sub", (ObjectId,), {})
    oid = ObjectId()
    with pytest.raises(AttributeError):
        oid.extra = 1
    with pytest.raises(AttributeError):
        oid._bytes = b"x" * 12
    with pytest.raises(TypeError):
        weakref.ref(oid)
    assert not hasattr(oid, "__dict__")
    assert not gc.is_tracked(oid)
