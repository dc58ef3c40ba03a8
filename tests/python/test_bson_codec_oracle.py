"""Our BSON codec checked byte for byte against PyMongo's, through the bson_tool helper.

bson_tool reads canonical Extended JSON and writes BSON in hex (and back). For every kind of
value, our bytes must equal ``bson.encode(json_util.loads(text))``, and decoding PyMongo's
bytes must give canonical Extended JSON that PyMongo reads back to the same bytes.
"""

import json
import struct
import subprocess

import bson
import pytest
from bson import json_util
from bson.dbref import DBRef
from bson.json_util import CANONICAL_JSON_OPTIONS, DatetimeConversion
from bson.objectid import ObjectId
from support import built_tool


# Out-of-range dates stay integers instead of failing to become datetime objects.
OPTS = CANONICAL_JSON_OPTIONS.with_options(
    datetime_conversion=DatetimeConversion.DATETIME_AUTO, tz_aware=True
)

OID = '{"$oid": "65a1b2c3d4e5f60718293a4b"}'


def dbl(text):
    return '{"$numberDouble": "%s"}' % text


def dec(text):
    return '{"$numberDecimal": "%s"}' % text


def binary(b64, subtype):
    return '{"$binary": {"base64": "%s", "subType": "%s"}}' % (b64, subtype)


def date(ms):
    return '{"$date": {"$numberLong": "%d"}}' % ms


UUID_B64 = "AAECAwQFBgcICQoLDA0ODw=="  # 16 bytes: PyMongo reads subtypes 3 and 4 only at that length

CASES = {
    "double": '{"a": %s}' % dbl("1.5"),
    "double edges": '{"z": %s, "nz": %s, "nan": %s, "inf": %s, "ninf": %s, "max": %s, "tiny": %s, "big": %s}'
    % (dbl("0.0"), dbl("-0.0"), dbl("NaN"), dbl("Infinity"), dbl("-Infinity"),
       dbl("1.7976931348623157e+308"), dbl("5e-324"), dbl("1e+16")),
    "string": '{"s": "hello", "e": "", "u": "\u65e5\u672c \\u00e9 \\ud83d\\ude00", "esc": "\\"\\\\\\n\\t\\u0001", "nul": "a\\u0000b"}',
    "unicode keys": '{"\u043a\u043b\u044e\u0447": {"$numberInt": "1"}, "\\ud83d\\ude00": true, "": null}',
    "document": '{"d": {"x": {"y": {"z": {}}}}}',
    "nested arrays": '{"a": [[{"$numberInt": "1"}, [{"$numberInt": "2"}, []]], {"b": [{}]}, []]}',
    "binary": '{"b0": %s, "b1": %s, "b2": %s, "b3": %s, "b4": %s, "b5": %s, "b128": %s, "b129": %s}'
    % (binary("AQID", "00"), binary("", "01"), binary("YWI=", "02"), binary(UUID_B64, "03"),
       binary(UUID_B64, "04"), binary("/w==", "05"), binary("eg==", "80"), binary("", "81")),
    "objectid": '{"_id": %s}' % OID,
    "boolean and null": '{"t": true, "f": false, "n": null}',
    "datetime": '{"epoch": %s, "before": %s, "y9999": %s, "y1": %s, "max": %s, "min": %s}'
    % (date(0), date(-1), date(253402300799999), date(-62135596800000), date(2**63 - 1),
       date(-(2**63))),
    "regex": '{"r0": {"$regularExpression": {"pattern": "^a.*b$", "options": ""}},'
    ' "r1": {"$regularExpression": {"pattern": "x", "options": "i"}},'
    ' "r2": {"$regularExpression": {"pattern": "\\\\d+/\\"", "options": "ilmsux"}}}',
    "code": '{"c": {"$code": "function() { return 1; }"}}',
    "code with scope": '{"c": {"$code": "f(x)", "$scope": {"x": {"$numberInt": "1"}, "d": {"y": []}}}}',
    "int32": '{"a": {"$numberInt": "0"}, "max": {"$numberInt": "2147483647"}, "min": {"$numberInt": "-2147483648"}}',
    "int64": '{"a": {"$numberLong": "5"}, "max": {"$numberLong": "9223372036854775807"},'
    ' "min": {"$numberLong": "-9223372036854775808"}}',
    "timestamp": '{"a": {"$timestamp": {"t": 0, "i": 0}}, "b": {"$timestamp": {"t": 4294967295, "i": 4294967295}},'
    ' "c": {"$timestamp": {"t": 1700000000, "i": 7}}}',
    "decimal128": "{%s}"
    % ", ".join(
        '"d%d": %s' % (i, dec(t))
        for i, t in enumerate(
            ["1.5", "-0", "0", "NaN", "Infinity", "-Infinity", "1E+3", "0E-6176", "1E-6176",
             "9.999999999999999999999999999999999E+6144", "-1.25E+10", "0.000001", "1E-7",
             "123456789012345678901234567890123.4", "0E+6111", "1.000"]
        )
    ),
    "minkey and maxkey": '{"lo": {"$minKey": 1}, "hi": {"$maxKey": 1}}',
    "every kind together": '{"d": %s, "s": "x", "o": {"k": null}, "a": [%s], "b": %s, "id": %s,'
    ' "t": true, "dt": %s, "n": null, "r": {"$regularExpression": {"pattern": "p", "options": "m"}},'
    ' "c": {"$code": "c"}, "cs": {"$code": "c", "$scope": {}}, "i": {"$numberInt": "7"},'
    ' "ts": {"$timestamp": {"t": 1, "i": 2}}, "l": {"$numberLong": "-3"}, "dec": %s,'
    ' "mn": {"$minKey": 1}, "mx": {"$maxKey": 1}}'
    % (dbl("-2.5"), dbl("1.0"), binary("AA==", "00"), OID, date(1704164645006), dec("1.5")),
}


def run_tool(mode, lines):
    proc = subprocess.run(
        [str(built_tool("bson_tool")), mode], input="".join(line + "\n" for line in lines),
        capture_output=True, text=True, timeout=120, check=False,
    )
    out = proc.stdout.splitlines()
    assert len(out) == len(lines), proc.stderr
    return proc.returncode, out


def pymongo_bytes(text):
    return bson.encode(json_util.loads(text, json_options=OPTS))


def pymongo_canonical(data):
    return json_util.dumps(bson.decode(data, codec_options=OPTS), json_options=OPTS)


def as_pairs(text):
    """JSON with object member order kept, for comparing texts that differ only in spacing."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


@pytest.fixture(scope="module")
def encoded():
    names = list(CASES)
    status, out = run_tool("encode", [CASES[n] for n in names])
    assert status == 0, out
    return dict(zip(names, out))


@pytest.fixture(scope="module")
def decoded():
    names = list(CASES)
    status, out = run_tool("decode", [pymongo_bytes(CASES[n]).hex() for n in names])
    assert status == 0, out
    return dict(zip(names, out))


@pytest.mark.parametrize("name", list(CASES))
def test_encode_matches_pymongo_bytes(name, encoded):
    assert encoded[name] == pymongo_bytes(CASES[name]).hex()


@pytest.mark.parametrize("name", list(CASES))
def test_decode_gives_canonical_extended_json(name, decoded):
    expected = pymongo_bytes(CASES[name])
    # PyMongo reads our text back to the very same bytes...
    assert pymongo_bytes(decoded[name]) == expected
    # ...and writes the same canonical Extended JSON itself (up to spacing).
    assert as_pairs(decoded[name]) == as_pairs(pymongo_canonical(expected))


def cstring(s):
    return s.encode() + b"\0"


def bson_string(s):
    raw = s.encode()
    return struct.pack("<i", len(raw) + 1) + raw + b"\0"


def document(elements):
    body = b"".join(elements)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


# Kinds PyMongo reads but cannot write: the bytes are built here, and PyMongo's reading of ours
# is checked instead.
LEGACY = [
    ('{"u": {"$undefined": true}}', document([b"\x06" + cstring("u")]), {"u": None}),
    ('{"s": {"$symbol": "sym"}}', document([b"\x0e" + cstring("s") + bson_string("sym")]),
     {"s": "sym"}),
    ('{"p": {"$dbPointer": {"$ref": "db.c", "$id": %s}}}' % OID,
     document([b"\x0c" + cstring("p") + bson_string("db.c")
               + bytes.fromhex("65a1b2c3d4e5f60718293a4b")]),
     {"p": DBRef("db.c", ObjectId("65a1b2c3d4e5f60718293a4b"))}),
]


def test_kinds_pymongo_cannot_write():
    texts = [text for text, _, _ in LEGACY]
    status, out = run_tool("encode", texts)
    assert status == 0, out
    for (text, expected, python_value), ours in zip(LEGACY, out):
        assert ours == expected.hex(), text
        assert bson.decode(expected) == python_value
    status, back = run_tool("decode", [expected.hex() for _, expected, _ in LEGACY])
    assert status == 0, back
    assert [as_pairs(t) for t in back] == [as_pairs(t) for t in texts]


def nested(levels):
    data = document([])
    for _ in range(levels - 1):
        data = document([b"\x03" + cstring("a") + data])
    return data


HOSTILE = {
    "truncated": (pymongo_bytes(CASES["every kind together"])[:40], "does not match the 40 bytes"),
    "length past the end": (b"\x64\0\0\0\x10a\0\x01\0\0\0\0", "does not match the 12 bytes"),
    "string without its NUL": (document([b"\x02" + cstring("a") + b"\x03\0\0\0bcx"]),
                               "not terminated by a zero byte"),
    "invalid UTF-8 key": (document([b"\x0a\xff\xfe\0"]), "invalid UTF-8 in the key"),
    "invalid UTF-8 string": (document([b"\x02" + cstring("a") + b"\x03\0\0\0\xc3\x28\0"]),
                             "invalid UTF-8"),
    "10000 levels": (nested(10000), "nesting deeper than 200 levels"),
}


def test_hostile_input_is_refused_with_a_clear_text():
    names = list(HOSTILE)
    status, out = run_tool("decode", [HOSTILE[n][0].hex() for n in names])
    assert status == 1
    for name, line in zip(names, out):
        data, text = HOSTILE[name]
        assert line.startswith("error: ") and text in line, (name, line)
        # PyMongo refuses the same bytes.
        with pytest.raises(Exception):
            bson.decode(data)
