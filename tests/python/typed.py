"""Checks of result values together with their types, for the tables of the Python-side tests.

`1 == 1.0 == True` in Python, so a plain `==` cannot tell an int result from a float or a bool;
`assert_same` compares types too, recursively through lists, tuples and dicts (key order
included).
"""

import math

import pytest


class Raises:
    """An expected exception: its type and, when given, its exact text."""

    def __init__(self, kind, text=None):
        self.kind = kind
        self.text = text

    def __repr__(self):
        return f"Raises({self.kind.__name__}, {self.text!r})"


def assert_same(actual, expected, where="result"):
    assert type(actual) is type(expected), f"{where}: {actual!r} is not of the type of {expected!r}"
    if isinstance(expected, dict):
        assert list(actual) == list(expected), f"{where}: keys {list(actual)} != {list(expected)}"
        for key in expected:
            assert_same(actual[key], expected[key], f"{where}[{key!r}]")
    elif isinstance(expected, (list, tuple)):
        assert len(actual) == len(expected), f"{where}: {actual!r} != {expected!r}"
        for i, (a, e) in enumerate(zip(actual, expected)):
            assert_same(a, e, f"{where}[{i}]")
    elif isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(actual), f"{where}: {actual!r} is not NaN"
    else:
        assert actual == expected, f"{where}: {actual!r} != {expected!r}"


def check(call, expected):
    """Runs call() and checks its result (value and type) or the exception it raises."""
    if isinstance(expected, Raises):
        with pytest.raises(expected.kind) as info:
            call()
        if expected.text is not None:
            assert str(info.value) == expected.text
    else:
        assert_same(call(), expected)
