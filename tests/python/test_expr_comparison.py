"""Comparison, boolean and conditional operators: Python comparison and truthiness."""

import pytest

from nimbat._nimbat_core import resolve_expr
from typed import Raises, check


@pytest.mark.parametrize(
    "expr, expected",
    [
        ({"$gt": ["$missing", 0]}, False),
        ({"$lt": ["$missing", 0]}, False),
        ({"$lte": [None, None]}, False),
        ({"$gt": [2, 1]}, True),
        ({"$gte": [1, 1.0]}, True),
        ({"$lt": ["a", "b"]}, True),
        ({"$lte": [[1, 2], [1, 3]]}, True),
        ({"$gt": ["a", 1]}, Raises(TypeError)),  # no BSON type order
        ({"$lt": [{"a": 1}, {"a": 2}]}, Raises(TypeError)),
        ({"$gt": [1]}, False),
        ({"$gt": 1}, False),
        ({"$eq": [1, 1.0]}, True),
        ({"$eq": [1, True]}, True),
        ({"$eq": ["$missing", None]}, True),
        ({"$eq": [{"a": [1]}, {"a": [1.0]}]}, True),
        ({"$eq": ["1", 1]}, False),
        ({"$eq": [1]}, False),
        ({"$ne": [1]}, True),
        ({"$ne": 1}, True),
        ({"$ne": [1, 2]}, True),
        ({"$ne": [1, 1.0]}, False),
        ({"$and": [1, ""]}, False),
        ({"$and": [1, "a", [0]]}, True),
        ({"$and": []}, True),
        ({"$or": []}, False),
        ({"$or": [0, [], {}, ""]}, False),
        ({"$and": [False, {"$nope": 1}]}, False),  # short circuit
        ({"$or": [True, {"$nope": 1}]}, True),
        ({"$and": {"a": 1}}, Raises(ValueError, "$and requires an array")),
        ({"$or": 1}, Raises(ValueError, "$or requires an array")),
        ({"$not": [0]}, True),
        ({"$not": [1, 2]}, False),  # a two-element list is evaluated whole and is true
        ({"$not": []}, True),
        ({"$not": "$missing"}, True),
        ({"$cond": [0, "a", "b"]}, "b"),
        ({"$cond": [[], "a", "b"]}, "b"),
        ({"$cond": [True, "a", {"$nope": 1}]}, "a"),  # only the chosen branch is evaluated
        ({"$cond": {"if": True}}, None),
        ({"$cond": {"if": 1, "then": "$x", "else": 2}}, 10),
        ({"$cond": {"else": 2}}, 2),
        ({"$cond": [True, "a"]}, None),
        ({"$cond": 5}, None),
        ({"$ifNull": [None, None]}, None),
        ({"$ifNull": [0, 1]}, 0),
        ({"$ifNull": ["$missing", "$x"]}, 10),
        ({"$ifNull": [None, 2, {"$nope": 1}]}, 2),  # elements after the second are not evaluated
        ({"$ifNull": ["x"]}, None),
        ({"$switch": {"branches": [{"case": False, "then": 1}]}}, None),
        ({"$switch": {"branches": [{"case": 0, "then": 1}, {"case": "$x", "then": 2}]}}, 2),
        ({"$switch": {"branches": [{"case": True}], "default": 3}}, None),
        ({"$switch": {"branches": [{"case": False}], "default": 3}}, 3),
        ({"$switch": {"branches": "nope", "default": "$x"}}, 10),
        ({"$switch": {"branches": [{"case": True, "then": 1}, 5]}}, 1),
        ({"$switch": {"branches": [5]}}, Raises(TypeError, "'int' object is not an instance of 'dict'")),
        ({"$switch": []}, Raises(ValueError, "$switch requires a document")),
    ],
)
def test_comparison_boolean_conditional(expr, expected):
    check(lambda: resolve_expr({"x": 10}, expr), expected)


def test_errors_of_python_protocols_propagate():
    class Falsy:
        def __bool__(self):
            raise ZeroDivisionError("no truth here")

    with pytest.raises(ZeroDivisionError):
        resolve_expr({"v": Falsy()}, {"$and": ["$v"]})
    with pytest.raises(ZeroDivisionError):
        resolve_expr({"v": Falsy()}, {"$cond": ["$v", 1, 2]})
