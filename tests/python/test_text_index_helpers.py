"""Helpers of the package's own indexes: rs_tokenize, rs_hash_value and rs_flatten_doc."""

import datetime
import hashlib
import sys

import pytest

from nimbat._nimbat_core import rs_flatten_doc, rs_hash_value, rs_tokenize


@pytest.mark.parametrize(
    "text, tokens",
    [
        ("Hello, World!", ["hello", "world"]),
        ("snake_case 42", ["snake_case", "42"]),
        ("", []),
        ("Café", ["cafe\u0301"]),  # NFKD keeps the accent as a combining mark inside the token
        ("\ufb01ne", ["fine"]),
        ("ΟΔΟΣ", ["οδος"]),  # final sigma
        ("ΟΔΟΣ'Α", ["οδος", "α"]),  # each token is lower-cased on its own
        ("① x²", ["1", "x2"]),
        ("Straße", ["straße"]),
        ("a-b a", ["a", "b", "a"]),
        ("한국", ["\u1112\u1161\u11ab\u1100\u116e\u11a8"]),  # Hangul decomposed into jamo
        ("İ", ["i\u0307"]),
    ],
)
def test_tokenize(text, tokens):
    result = rs_tokenize(text)
    assert type(result) is list and result == tokens


def test_tokenize_takes_only_text():
    with pytest.raises(TypeError, match="^argument 'text': "):
        rs_tokenize(b"abc")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


@pytest.mark.parametrize(
    "value, json_text",
    [
        (None, "null"),
        (1, "1"),
        ("abc", '"abc"'),
        ({"b": 1, "a": 2}, '{"a": 2, "b": 1}'),
        ({"a": 2, "b": 1}, '{"a": 2, "b": 1}'),
        (b"x", '"b\'x\'"'),
        ([1.5, True, "é"], '[1.5, true, "\\u00e9"]'),
        (float("nan"), "NaN"),
        (datetime.date(2021, 3, 4), '"2021-03-04"'),
    ],
)
def test_hash_value(value, json_text):
    digest = rs_hash_value(value)
    assert type(digest) is str and digest == md5(json_text)


def test_hash_value_errors_of_json_propagate():
    a = {}
    a["a"] = a
    with pytest.raises(ValueError, match="Circular reference"):
        rs_hash_value(a)
    with pytest.raises(TypeError):
        rs_hash_value({1: 1, "a": 2})


@pytest.mark.parametrize(
    "doc, pairs",
    [
        ({"a": 1, "b": {"c": 2, "d": [3, {"e": 4}]}}, [("a", 1), ("b.c", 2), ("b.d", 3), ("b.d.1.e", 4)]),
        ({"x": [[1, 2], 3]}, [("x", [1, 2]), ("x", 3)]),
        ({1: "a"}, [("", "a")]),
        ({"a": {}, "b": [], "c": None}, [("c", None)]),
        ({"a": ({"b": 1},)}, [("a", ({"b": 1},))]),  # a tuple is a leaf
        ([{"a": 1}], []),
        ("abc", []),
        (None, []),
    ],
)
def test_flatten(doc, pairs):
    result = rs_flatten_doc(doc)
    assert type(result) is list and result == pairs
    assert all(type(p) is tuple for p in result)


def test_flatten_returns_the_documents_own_objects():
    leaf = [1, 2]
    assert rs_flatten_doc({"x": [leaf]})[0][1] is leaf


@pytest.mark.parametrize("limit", [None, 10**6], ids=["default-limit", "raised-limit"])
def test_flatten_of_a_pathologically_deep_document_raises(limit):
    doc = {}
    for _ in range(100_000):
        doc = {"a": doc, "b": 1}
    old = sys.getrecursionlimit()
    if limit:
        sys.setrecursionlimit(limit)
    try:
        with pytest.raises(RecursionError):
            rs_flatten_doc(doc)
    finally:
        sys.setrecursionlimit(old)
