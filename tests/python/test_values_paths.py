"""Dotted paths on Python documents: get_value, field_exists, set_value, unset_value."""

import pytest

from nimbat._nimbat_core import field_exists, get_value, set_value, unset_value

DOC = {"a": [10, {"b": 2}], "n": {"b": None}, "e": {}, "z": None, "t": (1, 2), "1": "one", 1: "int"}


@pytest.mark.parametrize(
    "doc, path, value, exists",
    [
        (DOC, "a.1.b", 2, True),
        (DOC, "a.+1.b", 2, True),
        (DOC, "a.0001.b", 2, True),
        (DOC, "a.0", 10, True),
        (DOC, "a.-1.b", None, False),
        (DOC, "a.x.b", None, False),
        (DOC, "a.2.b", None, False),
        (DOC, "a..b", None, False),
        (DOC, "a.+.b", None, False),
        (DOC, "a.18446744073709551616", None, False),
        (DOC, "n.b", None, True),
        (DOC, "e.b", None, False),
        (DOC, "z", None, True),
        (DOC, "z.b", None, False),
        (DOC, "t.0", None, False),
        (DOC, "1", "one", True),
        (DOC, "a.b", None, False),  # lists are not traversed implicitly
        (DOC, "missing", None, False),
        ({"": {"": 3}}, ".", 3, True),
        ({"": 4}, "", 4, True),
        (None, "a", None, False),
        (5, "a", None, False),
        ((1, 2), "0", None, False),
        ([{"k": 1}], "0.k", 1, True),
    ],
)
def test_read_and_test(doc, path, value, exists):
    assert get_value(doc, path) == value
    assert field_exists(doc, path) is exists


def test_read_returns_the_stored_object():
    inner = {"x": 1}
    assert get_value({"a": [inner]}, "a.0") is inner


@pytest.mark.parametrize(
    "doc, path, value, result",
    [
        ({}, "a.b.c", 1, {"a": {"b": {"c": 1}}}),
        ({"a": [1, 2]}, "a.0", 5, {"a": {"0": 5}}),
        ({"a": 3}, "a.b", 1, {"a": {"b": 1}}),
        ({"a": {"x": 1}}, "a.y", 2, {"a": {"x": 1, "y": 2}}),
        ({"a": 1, "b": 2}, "a", 9, {"a": 9, "b": 2}),
        ({"a": {}}, "a.", 1, {"a": {"": 1}}),
    ],
)
def test_set_value(doc, path, value, result):
    assert set_value(doc, path, value) is None
    assert doc == result
    assert list(doc) == list(result)


@pytest.mark.parametrize("doc, path", [([], "a"), (5, "a.b"), (None, "a")])
def test_set_value_refuses_non_dicts(doc, path):
    with pytest.raises(TypeError, match="^intermediate value is not a dict$"):
        set_value(doc, path, 1)


@pytest.mark.parametrize(
    "doc, path, result",
    [
        ({"a": {"b": 1, "c": 2}}, "a.b", {"a": {"c": 2}}),
        ({"a": [{"b": 1}]}, "a.0.b", {"a": [{"b": 1}]}),
        ({"a": 1}, "a.b", {"a": 1}),
        ({"a": 1, "b": 2, "c": 3}, "b", {"a": 1, "c": 3}),
        ({"a": {}}, "a.b.c", {"a": {}}),
        ([1], "0", [1]),
    ],
)
def test_unset_value(doc, path, result):
    assert unset_value(doc, path) is None
    assert doc == result


def test_key_must_be_str():
    for fn, args in ((get_value, ({}, 1)), (field_exists, ({}, None)), (set_value, ({}, 1, 1)),
                     (unset_value, ({}, b"a"))):
        with pytest.raises(TypeError, match=r"^argument 'key'"):
            fn(*args)


class BadKey(str):
    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        raise KeyError("boom")


def test_lookup_errors_propagate():
    doc = {BadKey("a"): 1}
    with pytest.raises(KeyError):
        get_value(doc, "a")
    with pytest.raises(KeyError):
        field_exists(doc, "a")
    with pytest.raises(KeyError):
        unset_value(doc, "a")
