"""Type conversion, date and miscellaneous operators of the expression evaluator."""

import datetime
from decimal import Decimal

import pytest
from bson import Int64

from nimbat._nimbat_core import ObjectId, resolve_expr
from typed import Raises, check

UTC = datetime.timezone.utc
DOC = {"when": "2021-03-04T05:06:07Z", "dt": datetime.datetime(2021, 1, 1, tzinfo=UTC), "_textScore": 1.5}


@pytest.mark.parametrize(
    "expr, expected",
    [
        ({"$type": True}, "bool"),
        ({"$type": 1}, "int"),
        ({"$type": Int64(1)}, "long"),  # as the wire server hands a driver's Int64 over
        ({"$type": 1.0}, "double"),
        ({"$type": "$missing"}, "null"),
        ({"$type": [1]}, "array"),
        ({"$type": {"$literal": {}}}, "object"),
        ({"$type": {"$literal": "$x"}}, "string"),
        ({"$type": "$dt"}, "unknown"),
        ({"$type": {"$literal": (1,)}}, "unknown"),
        ({"$toBool": "$missing"}, False),
        ({"$toBool": [0]}, True),
        ({"$toBool": ""}, False),
        ({"$toInt": 3.9}, 3),
        ({"$toInt": "12"}, 12),
        ({"$toInt": "1.5"}, None),
        ({"$toInt": None}, None),
        ({"$toInt": True}, 1),
        # $toInt targets 32 bits: beyond them it is an error, never a wrong number
        ({"$toInt": 2**31 - 1}, 2**31 - 1),
        ({"$toInt": -(2**31)}, -(2**31)),
        ({"$toInt": 2**31}, Raises(ValueError, "Conversion would overflow target type")),
        ({"$toInt": Int64(2**53 + 1)}, Raises(ValueError, "Conversion would overflow target type")),
        ({"$toInt": 1e20}, Raises(ValueError, "Conversion would overflow target type")),
        ({"$toInt": float("inf")}, Raises(ValueError, "Conversion would overflow target type")),
        ({"$toInt": "99999999999"}, Raises(ValueError, "Conversion would overflow target type")),
        ({"$toInt": float("nan")}, None),
        ({"$convert": {"input": 2**31, "to": "int", "onError": "big"}}, "big"),
        ({"$convert": {"input": 2**31, "to": "int"}}, None),
        ({"$toDouble": "1e3"}, 1000.0),
        ({"$toDouble": 2}, 2.0),
        ({"$toDouble": "x"}, None),
        ({"$toString": 1.0}, "1.0"),
        ({"$toString": True}, "True"),
        ({"$toString": None}, None),
        ({"$toString": [1]}, "[1]"),
        ({"$toDate": "2021-03-04T05:06:07Z"}, "2021-03-04T05:06:07+00:00"),
        ({"$toDate": "2021-03-04"}, "2021-03-04T00:00:00"),
        ({"$toDate": 0}, "1970-01-01T00:00:00+00:00"),
        ({"$toDate": 1500.0}, "1970-01-01T00:00:01.500000+00:00"),
        ({"$toDate": True}, "1970-01-01T00:00:00.001000+00:00"),
        ({"$toDate": "not a date"}, None),
        ({"$toDate": "$dt"}, None),  # datetime objects are not dates here
        # a number that names no date is a clear error, whatever the platform would have said
        ({"$toDate": 1e15}, Raises(ValueError, "cannot convert 1000000000000000.0 milliseconds since the epoch to a date")),
        ({"$toDate": 1e20}, Raises(ValueError, "cannot convert 1e+20 milliseconds since the epoch to a date")),
        ({"$toDate": -1e15}, Raises(ValueError, "cannot convert -1000000000000000.0 milliseconds since the epoch to a date")),
        ({"$toDate": float("nan")}, Raises(ValueError, "cannot convert nan milliseconds since the epoch to a date")),
        ({"$convert": {"input": 1e20, "to": "date", "onError": "bad"}}, "bad"),
        ({"$convert": {"input": "12", "to": "int"}}, 12),
        ({"$convert": {"input": "x", "to": "int", "onError": -1}}, -1),
        ({"$convert": {"input": "x", "to": "int", "onError": "$when"}}, "2021-03-04T05:06:07Z"),
        ({"$convert": {"input": "x", "to": "int"}}, None),
        ({"$convert": {"input": 1, "to": "long"}}, None),
        ({"$convert": {"input": 1, "to": 1}}, None),
        ({"$convert": {"input": 1}}, None),
        ({"$convert": {"input": "2.5", "to": "decimal"}}, 2.5),
        ({"$convert": {"input": "2.5", "to": "double"}}, 2.5),
        ({"$convert": {"input": 0, "to": "bool"}}, False),
        ({"$convert": {"input": None, "to": "bool"}}, False),
        ({"$convert": {"input": None, "to": "int", "onError": "e"}}, "e"),  # no onNull
        ({"$convert": {"input": None, "to": "string"}}, None),
        ({"$convert": {"input": 5, "to": "string"}}, "5"),
        ({"$convert": {"input": "$when", "to": "date"}}, "2021-03-04T05:06:07+00:00"),
        ({"$convert": {"input": "bad", "to": "date", "onError": 0}}, 0),
        ({"$convert": {"input": [1], "to": "date", "onError": 0}}, None),  # not a failure
        ({"$convert": {"input": 1e15, "to": "date", "onError": 0}}, 0),
        ({"$convert": 5}, None),
        ({"$dateToString": {"date": "2021-03-04T05:06:07Z"}}, "2021-03-04T05:06:07.000000Z"),
        ({"$dateToString": {"date": "$when", "format": "%Y"}}, "2021"),
        ({"$dateToString": {"date": "2021-03-04T05:06:07", "format": "%H:%M"}}, "05:06"),
        # The default format's "Z" is true: aware dates are moved to UTC first.
        ({"$dateToString": {"date": "2021-03-04T05:06:07+02:00"}}, "2021-03-04T03:06:07.000000Z"),
        ({"$dateToString": {"date": "2021-03-04T05:06:07+02:00", "format": "%H"}}, "05"),
        ({"$dateToString": {"date": "2021-03-04T05:06:07.25"}}, "2021-03-04T05:06:07.250000Z"),
        ({"$dateToString": {"date": "$dt"}}, None),
        ({"$dateToString": {"date": "bad"}}, None),
        ({"$dateToString": {"date": "$when", "format": 5}}, Raises(TypeError)),
        ({"$dateToString": {"date": "bad", "format": 5}}, Raises(TypeError)),
        ({"$dateToString": "x"}, None),
        ({"$dateFromString": {"dateString": "2021-03-04T05:06:07Z"}}, "2021-03-04T05:06:07+00:00"),
        ({"$dateFromString": {"dateString": "bad", "onError": "x"}}, "x"),
        ({"$dateFromString": {"dateString": "bad"}}, None),
        ({"$dateFromString": {"dateString": 5, "onError": "x"}}, None),
        ({"$bsonSize": {"$literal": {}}}, 5),
        ({"$bsonSize": {"$literal": {"a": 1}}}, 12),
        ({"$bsonSize": {"$literal": {"a": 2**40}}}, 16),
        ({"$bsonSize": None}, None),
        ({"$bsonSize": 5}, Raises(ValueError, "$bsonSize requires a document or null")),
        ({"$bsonSize": {"$literal": {1: 1}}}, Raises(TypeError)),
        ({"$bsonSize": {"$literal": {"a\0b": 1}}}, Raises(ValueError)),
        ({"$meta": "textScore"}, 1.5),
        ({"$meta": "searchScore"}, None),
        ({"$meta": "foo"}, Raises(ValueError, "Unsupported $meta keyword: foo")),
        ({"$meta": 1}, Raises(ValueError, "$meta requires a string argument")),
    ],
)
def test_conversion_dates_misc(expr, expected):
    check(lambda: resolve_expr(DOC, expr), expected)


def test_conversions_use_python_constructors():
    assert resolve_expr({"v": Decimal("2.75")}, {"$toInt": "$v"}) == 2
    assert resolve_expr({"v": ObjectId("65a1b2c3d4e5f60718293a4b")}, {"$toString": "$v"}) == "65a1b2c3d4e5f60718293a4b"
    assert resolve_expr({"v": ObjectId("65a1b2c3d4e5f60718293a4b")}, {"$type": "$v"}) == "unknown"
