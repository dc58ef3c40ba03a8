"""Python <-> BSON conversion through to_bson / from_bson, with PyMongo's bson as the byte oracle."""

import datetime as dt
import decimal
import random
import re
import struct
import subprocess
import uuid
import warnings

import bson
import pytest

from nimbat._nimbat_core import ObjectId, from_bson, to_bson
from support import built_tool, run_python

UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
HEX = "65a1b2c3d4e5f60718293a4b"


def element(kind: int, key: str, payload: bytes = b"") -> bytes:
    return bytes([kind]) + key.encode() + b"\x00" + payload


def document(*elements: bytes) -> bytes:
    body = b"".join(elements)
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def string(text: str) -> bytes:
    raw = text.encode()
    return struct.pack("<i", len(raw) + 1) + raw + b"\x00"


def regex_with_str_flags(pattern, flags):
    r = bson.Regex(pattern)
    r.flags = flags
    return r


class Decimal128Short(bson.Decimal128):
    """A Decimal128 whose `bid` is not 16 bytes is not a Decimal128 to the encoder."""

    @property
    def bid(self):
        return b"abc"


# (nimbat input value, the equivalent PyMongo value) under the key "v".
ENCODE_CASES = [
    (None, None),
    (True, True),
    (5, 5),
    (-(2**31), -(2**31)),
    (2**31, bson.Int64(2**31)),
    (-(2**63), bson.Int64(-(2**63))),
    (bson.Int64(5), bson.Int64(5)),
    (1.5, 1.5),
    (float("inf"), float("inf")),
    ("héllo\x00wörld", "héllo\x00wörld"),
    ("$MinKey", bson.MinKey()),
    ("$MaxKey", bson.MaxKey()),
    (HEX, HEX),
    (ObjectId(HEX), bson.ObjectId(HEX)),
    (bson.ObjectId(HEX), bson.ObjectId(HEX)),
    (bson.Decimal128("1.5"), bson.Decimal128("1.5")),
    (bson.Decimal128("-Infinity"), bson.Decimal128("-Infinity")),
    (bson.Regex("^a", re.I), bson.Regex("^a", re.I)),
    (bson.Regex("^a", "i"), bson.Regex("^a", "i")),
    (bson.Regex("^a", 2 | 4 | 8 | 16 | 32 | 64), bson.Regex("^a", 2 | 4 | 8 | 16 | 32 | 64)),
    (regex_with_str_flags("^a", "mi"), bson.Regex("^a", "im")),
    (re.compile("a.b", re.I | re.S), bson.Regex("a.b", "is")),
    (re.compile("a", re.M | re.X), bson.Regex("a", "mx")),
    (re.compile("a"), bson.Regex("a", 0)),
    (uuid.UUID(int=0x1234), bson.Binary(uuid.UUID(int=0x1234).bytes, 4)),
    (bson.Binary(b"xyz", 0x80), bson.Binary(b"xyz", 0x80)),
    (bson.Binary(b"old", 2), bson.Binary(b"old", 2)),
    (b"\x00\x01", b"\x00\x01"),
    ({"a": 1, "b": {"c": [1, 2]}}, {"a": 1, "b": {"c": [1, 2]}}),
    ([1, "x", [None]], [1, "x", [None]]),
    ((1, (2, 3)), [1, [2, 3]]),
    (bson.Timestamp(5, 7), bson.Timestamp(5, 7)),
    (dt.datetime(2020, 1, 2, 3, 4, 5, 678000, tzinfo=UTC),
     dt.datetime(2020, 1, 2, 3, 4, 5, 678000, tzinfo=UTC)),
    (dt.datetime(2020, 1, 2, 3, 4, 5, 678999, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
     dt.datetime(2020, 1, 2, 8, 4, 5, 678000, tzinfo=UTC)),
    (dt.datetime(1, 1, 1, tzinfo=UTC), dt.datetime(1, 1, 1, tzinfo=UTC)),
    (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
     dt.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)),
    # Truncation toward zero: 999 microseconds after the epoch are 0 ms, and so are 500
    # microseconds before it.
    (EPOCH + dt.timedelta(microseconds=999), EPOCH),
    (EPOCH - dt.timedelta(microseconds=500), EPOCH),
    (EPOCH - dt.timedelta(microseconds=1500), EPOCH - dt.timedelta(milliseconds=1)),
    # Exact integer arithmetic: timestamp() * 1000 in floating point gives ...647 here.
    (dt.datetime(4196, 7, 10, 5, 57, 6, 648000, tzinfo=UTC),
     EPOCH + dt.timedelta(milliseconds=70262315826648)),
]


@pytest.mark.parametrize("ours, theirs", ENCODE_CASES, ids=lambda v: type(v).__name__)
def test_to_bson_matches_pymongo_bytes(ours, theirs):
    assert to_bson({"v": ours}) == bson.encode({"v": theirs})


@pytest.mark.parametrize(
    "doc, theirs",
    [
        ({"_id": HEX.upper()}, {"_id": bson.ObjectId(HEX)}),
        ({"a": {"_id": HEX}}, {"a": {"_id": bson.ObjectId(HEX)}}),
        ({"a": [{"_id": HEX}], "b": ({"_id": HEX},)},
         {"a": [{"_id": bson.ObjectId(HEX)}], "b": [{"_id": bson.ObjectId(HEX)}]}),
        ({"ref": HEX, "l": [HEX]}, {"ref": HEX, "l": [HEX]}),
        ({"_id": HEX[:-1]}, {"_id": HEX[:-1]}),
        ({"_id": HEX + "0"}, {"_id": HEX + "0"}),
        ({"_id": "$MinKey", "x": "$MinKey"}, {"_id": "$MinKey", "x": bson.MinKey()}),
        ({"_id": 7}, {"_id": 7}),
    ],
)
def test_id_rule(doc, theirs):
    assert to_bson(doc) == bson.encode(theirs)


@pytest.mark.parametrize(
    "value",
    [{1, 2}, decimal.Decimal("1.25"), dt.date(2020, 1, 2), bytearray(b"ab"), Decimal128Short("1")],
    ids=lambda v: type(v).__qualname__,
)
def test_unknown_types_warn_once_and_store_text(value):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        raw = to_bson({"v": value})
    assert [str(w.message) for w in caught] == [
        f"nimbat BSON encoder (storage): unknown type '{type(value).__qualname__}', encoding as string"
    ]
    assert caught[0].category is UserWarning
    assert raw == bson.encode({"v": str(value)})


def test_unknown_type_warning_turned_into_error_fails_the_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            to_bson({"v": {1}})


def test_naive_datetimes_are_local_time():
    # In a zone with daylight saving time, including a repeated and a skipped hour.
    script = r"""
import datetime as dt, struct, sys
from nimbat._nimbat_core import to_bson, from_bson
UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
cases = [dt.datetime(2021, 7, 1, 12, 0, 0, 123456), dt.datetime(2021, 1, 1),
         dt.datetime(2021, 11, 7, 1, 30), dt.datetime(2021, 11, 7, 1, 30, fold=1),
         dt.datetime(2021, 3, 14, 2, 30), dt.datetime(1850, 6, 1, 0, 0, 0, 1000)]
for naive in cases:
    raw = to_bson({"d": naive})
    millis = struct.unpack("<q", raw[7:15])[0]
    # timestamp() defines local time (also in a skipped hour); whole seconds are exact floats.
    seconds = int(naive.replace(microsecond=0).timestamp())
    assert millis == seconds * 1000 + naive.microsecond // 1000, naive
    assert from_bson(raw)["d"] == EPOCH + dt.timedelta(milliseconds=millis), naive
print("ok")
"""
    out = run_python(script, env={"TZ": "America/New_York"}, capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


def test_random_millisecond_datetimes_round_trip_exactly():
    rng = random.Random(20240506)
    lo, hi = -62135596800000, 253402300799999
    local = dt.datetime.now().astimezone().tzinfo
    for _ in range(200):
        millis = [rng.randint(lo, hi) for _ in range(1000)]
        aware = [EPOCH + dt.timedelta(milliseconds=m) for m in millis]
        raw = to_bson({"d": aware})
        assert bson.decode(raw, bson.CodecOptions(tz_aware=True))["d"] == aware
        assert from_bson(raw)["d"] == aware
        # Naive values in the process's own zone, kept a day away from the calendar's ends.
        naive = [a.astimezone(local).replace(tzinfo=None) for a in aware
                 if dt.datetime(1, 1, 3, tzinfo=UTC) < a < dt.datetime(9999, 12, 29, tzinfo=UTC)]
        assert from_bson(to_bson({"d": naive}))["d"] == [
            EPOCH + dt.timedelta(seconds=int(n.replace(microsecond=0).timestamp()),
                                 microseconds=n.microsecond) for n in naive]


def test_from_bson_types():
    oid = bson.ObjectId(HEX)
    raw = bson.encode({
        "double": 1.25, "string": "ü", "doc": {"x": 1}, "array": [1, [2]], "true": True,
        "null": None, "regex": bson.Regex("^a", "imsxlu"), "int32": 7, "int64": bson.Int64(7),
        "ts": bson.Timestamp(4, 9), "bin": bson.Binary(b"\x01" * 16, 4), "oid": oid,
        "date": EPOCH - dt.timedelta(milliseconds=1500), "code": bson.Code("f()"),
        "scoped": bson.Code("g()", {"a": 1}), "dec": bson.Decimal128("1.50"),
        "nan": bson.Decimal128("NaN"), "ninf": bson.Decimal128("-Infinity"),
        "min": bson.MinKey(), "max": bson.MaxKey(),
    })
    got = from_bson(raw)
    assert list(got) == list(bson.decode(raw))
    expected = {
        "double": 1.25, "string": "ü", "doc": {"x": 1}, "array": [1, [2]], "true": True,
        "null": None, "int32": 7, "int64": 7, "ts": {"t": 4, "i": 9}, "bin": b"\x01" * 16,
        "oid": ObjectId(HEX), "date": dt.datetime(1969, 12, 31, 23, 59, 58, 500000, tzinfo=UTC),
        "code": "f()", "scoped": "g()", "dec": "1.50", "nan": "NaN", "ninf": "-Infinity",
        "min": "MinKey", "max": "MaxKey",
    }
    regex = got.pop("regex")
    assert got == expected
    assert [type(got[k]) for k in ("true", "int64", "oid", "bin")] == [bool, int, ObjectId, bytes]
    assert list(got["ts"]) == ["t", "i"]
    assert regex.pattern == "^a" and regex.flags == re.compile("", re.I | re.M | re.S | re.X).flags


def test_from_bson_kinds_pymongo_cannot_write():
    raw = document(
        element(0x06, "undef"),
        element(0x0E, "sym", string("s")),
        element(0x0C, "ptr", string("db.c") + bytes.fromhex(HEX)),
    )
    assert from_bson(raw) == {"undef": "undefined", "sym": 'Symbol("s")',
                              "ptr": f"DbPointer(db.c, {HEX})"}


def test_decode_is_exact_where_float_seconds_are_not():
    millis = 166756263401288
    raw = document(element(0x09, "d", struct.pack("<q", millis)))
    assert from_bson(raw)["d"] == dt.datetime(7254, 4, 18, 8, 16, 41, 288000, tzinfo=UTC)


def test_round_trip_of_every_python_kind():
    doc = {"_id": ObjectId(HEX), "s": "x", "i": 1, "l": 2**40, "f": 0.5, "b": False, "n": None,
           "d": {"a": [1, {"b": b"x"}]}, "t": dt.datetime(2000, 1, 1, tzinfo=UTC)}
    assert from_bson(to_bson(doc)) == doc
    assert from_bson(to_bson({"_id": HEX}))["_id"] == ObjectId(HEX)


@pytest.mark.parametrize(
    "raw, message",
    [
        (b"\x05\x00\x00", "BSON truncated: need 4 bytes at offset 0, have 3"),
        (b"", "BSON truncated: need 4 bytes at offset 0, have 0"),
        (struct.pack("<i", 4) + b"\x00" * 8, "BSON document length 4 is too small"),
        (struct.pack("<i", -1), "BSON document length -1 is too small"),
        (struct.pack("<i", 12) + b"\x00" * 6, "BSON truncated: document says 12 bytes at offset 0, have 10"),
    ],
)
def test_from_bson_framing_errors(raw, message):
    with pytest.raises(ValueError) as info:
        from_bson(raw)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "raw",
    [
        document(element(0x10, "a", b"\x01\x00\x00\x00"))[:-1] + b"\x01",  # last byte not zero
        document(element(0x03, "a", struct.pack("<i", 40) + b"\x00")),  # inner length too long
        document(element(0x02, "a", struct.pack("<i", 9) + b"ab\x00")),  # string runs past end
        document(element(0x02, "a", b"\x02\x00\x00\x00\xff\x00")),  # invalid UTF-8 string
        struct.pack("<i", 12) + b"\x10\xff\x00" + b"\x00" * 4 + b"\x00",  # invalid UTF-8 key
        document(element(0x08, "a", b"\x02")),  # boolean byte 2
        document(element(0x42, "a", b"")),  # unknown kind
        document(element(0x05, "a", struct.pack("<i", 3) + b"\x02" + struct.pack("<i", 5))),
        # A regex that re.compile rejects, followed by bad bytes: the bad bytes are reported.
        document(element(0x0B, "r", b"(\x00\x00"), element(0x10, "x", b"\x01")),
    ],
)
def test_from_bson_malformed_documents(raw):
    with pytest.raises(ValueError, match=r"^BSON decode error: "):
        from_bson(raw)


def test_from_bson_conversion_errors_pass_through():
    with pytest.raises(re.error):
        from_bson(document(element(0x0B, "r", b"(\x00\x00")))
    with pytest.raises(ValueError, match="out of range"):
        from_bson(document(element(0x09, "d", struct.pack("<q", 2**62))))


def test_from_bson_reads_the_first_document_only():
    assert from_bson(b"\x05\x00\x00\x00\x00") == {}
    assert from_bson(bson.encode({"a": 1}) + b"trailing garbage") == {"a": 1}


def test_argument_errors():
    for bad in ([], None, "x"):
        with pytest.raises(TypeError, match=r"^argument 'doc'"):
            to_bson(bad)
    with pytest.raises(TypeError, match=r"^argument 'raw'"):
        from_bson(bytearray(b"\x05\x00\x00\x00\x00"))
    assert to_bson(doc={}) == b"\x05\x00\x00\x00\x00"


def test_encode_errors():
    with pytest.raises(OverflowError):
        to_bson({"v": 2**63})
    with pytest.raises(OverflowError):
        to_bson({"v": bson.Int64(2**63)})
    with pytest.raises(TypeError):
        to_bson({1: "x"})
    with pytest.raises(TypeError):
        to_bson({"a": {("t",): 1}})
    with pytest.raises(ValueError, match=r"^BSON encode error: "):
        to_bson({"a\x00b": 1})
    with pytest.raises(ValueError, match=r"^BSON encode error: "):
        to_bson({"r": re.compile("a\x00")})
    with pytest.raises(UnicodeEncodeError):
        to_bson({"s": "\ud800"})


def nested(depth, leaf=1):
    doc = leaf
    for _ in range(depth):
        doc = {"a": doc}
    return doc


def test_nesting_limit_of_200_levels():
    raw = to_bson(nested(200))
    assert from_bson(raw) == nested(200)
    with pytest.raises(ValueError, match=r"^BSON encode error: "):
        to_bson(nested(201))
    deep = document(element(0x10, "x", b"\x00" * 4))
    for _ in range(200):
        deep = document(element(0x03, "a", deep))
    with pytest.raises(ValueError, match=r"^BSON decode error: "):
        from_bson(deep)


def test_hostile_depth_never_crashes():
    with pytest.raises((RecursionError, ValueError)):
        to_bson(nested(100_000))
    lst = []
    cur = lst
    for _ in range(100_000):
        cur.append([])
        cur = cur[0]
    with pytest.raises((RecursionError, ValueError)):
        to_bson({"l": lst})
    # 100,000 nested document headers in one buffer.
    n = 100_000
    raw = bytearray()
    for i in range(n):
        raw += struct.pack("<i", 8 * (n - i) + 5) + b"\x03a\x00"
    raw += b"\x05\x00\x00\x00\x00" + b"\x00" * n
    with pytest.raises(ValueError, match=r"^BSON decode error: "):
        from_bson(bytes(raw))


class Mutator:
    def __init__(self, action):
        self.action = action

    def __str__(self):
        self.action()
        return "m"


def test_containers_changed_during_conversion():
    doc = {}
    doc["m"] = Mutator(lambda: doc.update(x=1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(RuntimeError, match="changed"):
            to_bson(doc)
        items = [0, 1, 2]
        items.insert(0, Mutator(lambda: items.clear()))
        assert from_bson(to_bson({"l": items})) == {"l": ["m"]}
        replaced = {}
        replaced["m"] = Mutator(lambda: replaced.update(m=None))
        assert from_bson(to_bson(replaced)) == {"m": "m"}


def test_damaged_bytes_are_refused_exactly_when_the_library_reader_refuses_them():
    # from_bson reads bytes with a reader of its own; the BSON library's reader is the reference
    # for which bytes are well formed. Damage valid documents at random and compare the verdicts.
    originals = [to_bson({"v": ours}) for ours, _ in ENCODE_CASES] + [
        bson.encode({"c": bson.Code("f", {"s": [1, {"x": "y"}]}), "n": {"a": [[{}]]}})]
    rng = random.Random(7)
    samples = []
    for _ in range(3000):
        raw = bytearray(rng.choice(originals))
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(raw))
            roll = rng.random()
            if roll < 0.6:
                raw[at] = rng.randrange(256)
            elif roll < 0.8:
                raw[at] ^= 1 << rng.randrange(8)
            else:
                del raw[at]
        samples.append(bytes(raw))
    ours = []
    for raw in samples:
        try:
            from_bson(raw)
            ours.append("ok")
        except ValueError as e:
            text = str(e)
            if text.startswith("BSON truncated") or text.endswith("is too small"):
                ours.append(None)  # refused before any element is read
            else:
                ours.append("refused" if text.startswith("BSON decode error: ") else "ok")
        except (re.error, OverflowError, TypeError):
            ours.append("ok")  # well formed, but no Python value for it
    framed = [raw[: struct.unpack_from("<i", raw)[0]] for raw, v in zip(samples, ours) if v]
    out = subprocess.run([built_tool("bson_tool"), "debug"], input="".join(r.hex() + "\n" for r in framed),
                         capture_output=True, text=True, check=False).stdout.splitlines()
    assert len(out) == len(framed)
    library = ["refused" if line.startswith("error: ") else "ok" for line in out]
    mine = [v for v in ours if v]
    disagreements = [(r.hex(), m, l) for r, m, l in zip(framed, mine, library) if m != l]
    assert not disagreements, disagreements[:5]
    assert mine.count("refused") > 300 and mine.count("ok") > 300
