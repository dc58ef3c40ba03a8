"""apply_projection: inclusion, exclusion and computed fields on top-level keys."""

import re

import pytest

from nimbat._nimbat_core import apply_projection
from typed import Raises, check

MUST_BE_DICT = "apply_projection: doc must be a dict"


@pytest.mark.parametrize(
    "doc, projection, expected",
    [
        ({"_id": 7, "a": 1, "b": 2}, {"b": 1, "a": 1}, {"_id": 7, "b": 2, "a": 1}),
        ({"b": 2, "_id": 7}, {"b": 1, "_id": 1}, {"_id": 7, "b": 2}),  # _id first
        ({"_id": 7, "a": 1}, {"a": 1, "_id": 0}, {"a": 1}),
        ({"_id": 7, "a": 1, "b": 2}, {"a": 0}, {"_id": 7, "b": 2}),
        ({"_id": 7, "a": 1}, {"_id": 1}, {"_id": 7, "a": 1}),
        ({"_id": 7, "a": 1}, {"_id": 0}, {"a": 1}),
        ({"_id": 7, "a": 1}, {"_id": None}, {"a": 1}),
        ({"a": {"b": 1, "c": 2}}, {"a.b": 1}, {}),  # no top-level key "a.b"
        ({"a": {"b": 1, "c": 2}}, {"a.b": 0}, {"a": {"b": 1, "c": 2}}),
        ({"a": 1, "b": 2}, {"a": 1, "b": 0}, {"a": 1}),  # the exclusion is ignored
        ({"a": 1, "x": 5}, {"x": "$a"}, {"x": 5}),  # "$a" is a true value: included
        ({"a": 1, "x": 5}, {"x": {"$add": ["$a", 1]}}, {"x": 2}),
        ({"a": 1, "x": 5}, {"x": {"y": 1}}, {"x": 5}),  # a dict without "$" keys is included
        ({"a": 1}, {"x": {1: 1, "$literal": 3}}, {"x": {1: 1, "$literal": 3}}),  # a two-key literal
        ({"a": 1}, {"x": "$"}, {}),  # a single "$" is not computed
        ({"a": 1}, {"x": "$$ROOT", "a": 1}, {"a": 1, "x": {"a": 1}}),  # computed fields come last
        ({"_id": 1, "a": 1, "e": 2}, {"a": "", "b": [], "c": {}, "d": None}, {"_id": 1, "e": 2}),
        ({"_id": 1}, {"missing": 1}, {"_id": 1}),
        ({"a": 1}, {"a": 1, "_id": 1}, {"a": 1}),  # a missing _id is not invented
        (5, {}, 5),
        (5, None, 5),
        (5, [("a", 1)], 5),
        (5, {"a": 1}, Raises(ValueError, MUST_BE_DICT)),
        ([1], {"a": 0}, Raises(ValueError, MUST_BE_DICT)),
        ({"a": 1}, {1: 1}, Raises(TypeError, "'int' object is not an instance of 'str'")),
        ({1: 1, "a": 2}, {"a": 0}, Raises(TypeError, "'int' object is not an instance of 'str'")),
        ({1: 1, "a": 2}, {"a": 1}, {"a": 2}),  # inclusion never looks at other keys
        ({"a": 1}, {"x": {"$nope": 1}}, Raises(ValueError, "Unsupported expression operator: $nope")),
    ],
)
def test_projection(doc, projection, expected):
    check(lambda: apply_projection(doc, projection), expected)


def test_results_share_values_and_leave_the_document_alone():
    inner = {"b": 1}
    doc = {"_id": 1, "a": inner, "c": 2}
    assert apply_projection(doc, {}) is doc
    included = apply_projection(doc, {"a": 1})
    assert included["a"] is inner
    excluded = apply_projection(doc, {"c": 0})
    assert excluded is not doc and excluded["a"] is inner
    root = apply_projection(doc, {"x": "$$ROOT"})
    assert root["x"] is doc
    assert doc == {"_id": 1, "a": {"b": 1}, "c": 2}


def test_truth_tests():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    # A failing truth test of the _id entry keeps _id; of any other entry it propagates.
    assert apply_projection({"_id": 1, "a": 2}, {"_id": Bad(), "a": 1}) == {"_id": 1, "a": 2}
    with pytest.raises(ZeroDivisionError):
        apply_projection({"a": 1}, {"a": Bad()})


def test_keyword_arguments():
    assert apply_projection(fields={"a": 1}, doc={"a": 1, "b": 2}) == {"a": 1}


def test_computed_fields_together_stay_within_the_bound_on_built_values():
    doc = {"s": "x" * (60 << 20)}
    assert apply_projection(doc, {"a": {"$concat": ["$s"]}}) == {"a": doc["s"]}
    refused = "a projection would produce a value of more than 104857600 bytes, the most an expression may build"
    with pytest.raises(ValueError, match=re.escape(refused)):
        apply_projection(doc, {"a": {"$concat": ["$s"]}, "b": {"$concat": ["$s"]}})
