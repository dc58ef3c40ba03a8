"""An independent oracle of the query matcher's comparisons, and values of every BSON kind to feed
it, for the differential tests of equality and ranges (in process and over the wire).

Values are PyMongo's `bson` classes, plus three small classes for the kinds PyMongo has no class
to send (Symbol, Undefined, DbPointer); `raw_document` writes any of them as BSON bytes.

The order: values rank by type (MinKey < Null = Undefined < numbers < String = Symbol < document
< array < Binary < ObjectId < Boolean < date < Timestamp < Regex < code < DbPointer < MaxKey), and
within a rank by value: numbers by exact value (NaN equal to NaN, below every other number),
strings by UTF-8 bytes, documents field by field, arrays element by element, Binary by length,
subtype, bytes, Timestamps by time then increment, regexes by pattern then options, code without a
scope before code with one, then by code text, then scope, DbPointers by namespace then id.
"""

import datetime
import decimal
import math
import re
import struct
import uuid

import bson
from bson import Binary, Code, Decimal128, Int64, MaxKey, MinKey, ObjectId, Regex, Timestamp
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument


class Symbol:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return f"Symbol({self.text!r})"


class Undefined:
    def __repr__(self):
        return "Undefined()"


class DbPointer:
    def __init__(self, ns, oid):
        self.ns, self.oid = ns, oid

    def __repr__(self):
        return f"DbPointer({self.ns!r}, {self.oid})"


# ---- the order -----------------------------------------------------------------------------

def _rank(v):
    if isinstance(v, MinKey):
        return -128
    if v is None or isinstance(v, Undefined):
        return 0
    if isinstance(v, bool):
        return 7
    if isinstance(v, Code):  # before str, its base class
        return 11
    if isinstance(v, (int, float, Decimal128)):
        return 1
    if isinstance(v, (str, Symbol)):
        return 2
    if isinstance(v, dict):
        return 3
    if isinstance(v, list):
        return 4
    if isinstance(v, (bytes, uuid.UUID)):
        return 5
    if isinstance(v, ObjectId):
        return 6
    if isinstance(v, datetime.datetime):
        return 8
    if isinstance(v, Timestamp):
        return 9
    if isinstance(v, Regex):
        return 10
    if isinstance(v, DbPointer):
        return 12
    if isinstance(v, MaxKey):
        return 127
    raise TypeError(f"no rank for {v!r}")


def _number(v):
    """The exact value of a number, or None for NaN."""
    if isinstance(v, Decimal128):
        d = v.to_decimal()
        return None if d.is_nan() else d
    if isinstance(v, float):
        return None if math.isnan(v) else decimal.Decimal(v)
    return decimal.Decimal(int(v))


def _binary(v):
    if isinstance(v, uuid.UUID):
        return (16, 4, v.bytes)
    subtype = v.subtype if isinstance(v, Binary) else 0
    return (len(v), subtype, bytes(v))


_FLAGS = [("i", re.I), ("l", re.L), ("m", re.M), ("s", re.S), ("u", re.U), ("x", re.X)]


def _options(rx):
    return "".join(letter for letter, flag in _FLAGS if rx.flags & flag).encode()


def _text(v):
    return (v.text if isinstance(v, Symbol) else v).encode()


def _cmp(a, b):
    return (a > b) - (a < b)


def compare(a, b):
    """-1, 0 or 1, as the matcher compares a with b."""
    ra, rb = _rank(a), _rank(b)
    if ra != rb:
        return _cmp(ra, rb)
    if ra == 1:
        x, y = _number(a), _number(b)
        if x is None or y is None:
            return _cmp(x is not None, y is not None)
        return _cmp(x, y)
    if ra == 2:
        return _cmp(_text(a), _text(b))
    if ra == 3:
        for (ka, va), (kb, vb) in zip(a.items(), b.items()):
            c = _cmp(ka.encode(), kb.encode()) or compare(va, vb)
            if c:
                return c
        return _cmp(len(a), len(b))
    if ra == 4:
        for x, y in zip(a, b):
            c = compare(x, y)
            if c:
                return c
        return _cmp(len(a), len(b))
    if ra == 5:
        return _cmp(_binary(a), _binary(b))
    if ra == 6:
        return _cmp(a.binary, b.binary)
    if ra == 7:
        return _cmp(a, b)
    if ra == 8:
        return _cmp(a, b)
    if ra == 9:
        return _cmp((a.time, a.inc), (b.time, b.inc))
    if ra == 10:
        return _cmp((a.pattern.encode(), _options(a)), (b.pattern.encode(), _options(b)))
    if ra == 11:
        c = _cmp(a.scope is not None, b.scope is not None) or _cmp(str(a).encode(), str(b).encode())
        return c or (compare(a.scope, b.scope) if a.scope is not None else 0)
    if ra == 12:
        return _cmp((a.ns.encode(), a.oid.binary), (b.ns.encode(), b.oid.binary))
    return 0


def _in_one(candidate, operand):
    # A regex in a $in list also matches the strings its pattern finds.
    if isinstance(operand, Regex) and isinstance(candidate, str):
        return re.search(operand.pattern, candidate, operand.flags) is not None
    return compare(candidate, operand) == 0


def _in(field, operands):
    candidates = field if isinstance(field, list) else [field]
    return any(_in_one(c, o) for c in candidates for o in operands)


OPERATORS = {
    "$eq": lambda f, o: compare(f, o) == 0,
    "$ne": lambda f, o: compare(f, o) != 0,
    "$gt": lambda f, o: compare(f, o) > 0,
    "$gte": lambda f, o: compare(f, o) >= 0,
    "$lt": lambda f, o: compare(f, o) < 0,
    "$lte": lambda f, o: compare(f, o) <= 0,
    "$in": lambda f, o: _in(f, o),
    "$nin": lambda f, o: not _in(f, o),
}


def operand_for(op, value):
    """The operand of `op` for one value: $in and $nin take a list."""
    return [value] if op in ("$in", "$nin") else value


def number_sort_key(v):
    """The place of a number in the sort order of the pipeline and of index keys: Double, Int32
    and Int64 by exact value, then Decimal128 by value, each with NaN first."""
    x = _number(v)
    return (isinstance(v, Decimal128), x is not None, x if x is not None else 0)


def expected_ids(stored, op, value):
    """The `_id`s (positions in `stored`) that {v: {op: operand_for(op, value)}} selects."""
    operand = operand_for(op, value)
    return [i for i, v in enumerate(stored) if OPERATORS[op](v, operand)]


# ---- values --------------------------------------------------------------------------------

UUID_A = uuid.UUID("11111111-1111-4111-8111-111111111111")
UUID_B = uuid.UUID("22222222-2222-4222-8222-222222222222")
UTC = datetime.timezone.utc

# Values the in-process API converts to their BSON kinds, several per kind with the edge ones.
PYTHON_VALUES = [
    Binary(b"", 0), Binary(b"", 5), Binary(b"\x01", 0), Binary(b"\x01", 5), Binary(b"\x01", 0x80),
    Binary(b"\xff", 0), Binary(b"\x01\x02", 0), Binary(UUID_A.bytes, 4), Binary(UUID_B.bytes, 4),
    Binary(UUID_A.bytes, 3), b"\x02",
    Timestamp(0, 0), Timestamp(1, 1), Timestamp(1, 2), Timestamp(2, 0),
    Regex("a", ""), Regex("a", "i"), Regex("a", "im"), Regex("b", "i"),
    Decimal128("1.5"), Decimal128("NaN"), Decimal128("-0"), Decimal128("1E+3"),
    float("nan"), float("inf"), 1.5, -0.0, 1, Int64(1000), 7,
    "", "a", "ab",
    None, True, False,
    ObjectId("65a1b2c3d4e5f60718293a4b"), ObjectId("65a1b2c3d4e5f60718293a4c"),
    datetime.datetime(2024, 1, 2, tzinfo=UTC), datetime.datetime(1969, 12, 31, tzinfo=UTC),
    {}, {"x": Binary(b"\x01", 0)}, {"x": Binary(b"\x01", 5)}, {"x": Timestamp(1, 1)},
    [], [Timestamp(1, 2)], [Binary(b"\x01", 0), 1], [Regex("a", "i")],
]

# Operands no stored value equals, beside the stored values themselves.
PYTHON_OPERANDS = PYTHON_VALUES + [
    Binary(b"\x09", 5), Binary(uuid.UUID(int=3).bytes, 4), UUID_A, Timestamp(1, 3),
    Regex("a", "m"), Decimal128("1.50"), Int64(7),
]

B53 = 2**53

# Numbers near the ends of what a double holds exactly (2^53, 2^62, the Int64 extremes), in every
# kind that holds them, with doubles and Decimal128 values equal to and between them. Python ints
# go as Int32 when they fit, else as Int64.
NUMBER_VALUES = [
    Int64(B53 - 1), Int64(B53), Int64(B53 + 1), float(B53), Int64(B53 + 2), float(B53 + 2),
    Int64(B53 + 3), Int64(-B53 - 1), float(-B53), Int64(-B53),
    Int64(2**62 + 1), Int64(2**62 + 512), Int64(2**62 + 1536), float(2**62 + 1024),
    Int64(2**63 - 1), Int64(2**63 - 2), float(2**63), float(2**63 - 1024),
    Int64(-2**63), Int64(-2**63 + 1), float(-2**63),
    1e300, -1e300, 0.1, 0.5, float("nan"), float("inf"), float("-inf"), -0.0, 0, Int64(0),
    5, Int64(5), 5.0, -7.5, 2**31 - 1, -2**31,
    Decimal128("0.1"), Decimal128("9007199254740993"), Decimal128("9007199254740992.5"),
    Decimal128("9223372036854775807"), Decimal128("9223372036854775807.5"), Decimal128("5.00"),
    Decimal128("NaN"), Decimal128("-Infinity"), Decimal128("1E+400"), Decimal128("-0"),
]

# Operands no stored number equals, beside the stored numbers themselves.
NUMBER_OPERANDS = NUMBER_VALUES + [
    Int64(B53 + 5), float(B53 + 4), Int64(2**62 + 513), Int64(-B53 - 3), 0.2,
    Decimal128("9007199254740994.5"), Decimal128("0.5"), Decimal128("-9223372036854775809"),
]

# `_id`s to store, each with `_id`s no stored document has but that earlier builds took for one
# of them (the same Binary or Timestamp class; the double an Int64 rounds to).
STORED_KINDS = [uuid.UUID(int=1), Binary(uuid.UUID(int=2).bytes, 4), Binary(b"\x01", 0),
                Timestamp(7, 1), Timestamp(8, 2)]
STORED_NUMBERS = [float(B53), Int64(B53 + 3), float(2**63), float(-2**63), Int64(2**62 + 1)]
ABSENT_IDS = [(STORED_KINDS, absent) for absent in (uuid.UUID(int=9), Binary(uuid.UUID(int=9).bytes, 4),
                                                    Binary(b"\x01", 5), Timestamp(7, 2))] + \
             [(STORED_NUMBERS, absent) for absent in (Int64(B53 + 1), float(B53 + 2), Int64(2**63 - 1),
                                                      Int64(-2**63 + 1), float(2**62))]

# The kinds PyMongo has no class to send, and code, MinKey and MaxKey, which the in-process API
# does not convert to their kinds: for the wire.
WIRE_ONLY_VALUES = [
    Code("f()"), Code("g()"), Code("f()", {}), Code("f()", {"x": 1}), Code("f()", {"x": 2}),
    Code("f()", {"x": 1.0}), Code("f()", {"y": Symbol("a")}), Code("f()", {"y": "a"}),
    Symbol("a"), Symbol("b"), Symbol(""), Undefined(), MinKey(), MaxKey(),
    DbPointer("db.c", ObjectId("65a1b2c3d4e5f60718293a4b")),
    DbPointer("db.c", ObjectId("65a1b2c3d4e5f60718293a4c")),
    DbPointer("db.d", ObjectId("65a1b2c3d4e5f60718293a4b")),
    {"s": Symbol("a")}, [Undefined()],
]


# ---- raw BSON for the wire -----------------------------------------------------------------

def _cstring(text):
    return text.encode() + b"\x00"


def _string(text):
    data = text.encode() + b"\x00"
    return struct.pack("<i", len(data)) + data


def _element(key, value):
    if isinstance(value, Symbol):
        return b"\x0e" + _cstring(key) + _string(value.text)
    if isinstance(value, Undefined):
        return b"\x06" + _cstring(key)
    if isinstance(value, DbPointer):
        return b"\x0c" + _cstring(key) + _string(value.ns) + value.oid.binary
    if isinstance(value, Code) and value.scope is not None:
        body = _string(str(value)) + _document(value.scope.items())
        return b"\x0f" + _cstring(key) + struct.pack("<i", len(body) + 4) + body
    if isinstance(value, dict):
        return b"\x03" + _cstring(key) + _document(value.items())
    if isinstance(value, list):
        return b"\x04" + _cstring(key) + _document((str(i), v) for i, v in enumerate(value))
    if isinstance(value, uuid.UUID):
        value = Binary(value.bytes, 4)
    return bson.encode({key: value})[4:-1]


def _document(items):
    body = b"".join(_element(k, v) for k, v in items)
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def raw_document(doc):
    """`doc` (a dict, possibly holding the classes above) as a RawBSONDocument."""
    return RawBSONDocument(_document(doc.items()), CodecOptions(document_class=RawBSONDocument))
