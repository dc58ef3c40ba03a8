"""The update interpreter behind apply_update: operator documents (scalar and array operators,
positional paths with the query and array filters) and pipeline-style updates, applied in place
to Python dicts without rollback."""

import datetime as dt
import sys

import pytest

from nimbat._nimbat_core import apply_update
from typed import Raises, assert_same, check

NOT_SUPPORTED = "Update operator {} not supported"


def not_instance(value, expected):
    if value is None:
        return f"'None' is not an instance of '{expected}'"
    return f"'{type(value).__name__}' object is not an instance of '{expected}'"


def applied(doc, update, **kwargs):
    assert apply_update(doc, update, **kwargs) is None
    return doc


# (document, update, expected document or Raises); the document's state after an error is checked
# separately where it matters.
@pytest.mark.parametrize(
    "doc, update, expected",
    [
        ({"a": 1}, {}, {"a": 1}),
        ({}, {"$foo": {}}, Raises(NotImplementedError, NOT_SUPPORTED.format("$foo"))),
        ({}, {"$foo": 1}, Raises(TypeError, not_instance(1, "dict"))),
        ({}, {"$set": 1}, Raises(TypeError, not_instance(1, "dict"))),
        ({}, {"$setOnInsert": {"a": 1}}, Raises(NotImplementedError, NOT_SUPPORTED.format("$setOnInsert"))),
        ({}, {"$pullAll": {"a": [1]}}, Raises(NotImplementedError, NOT_SUPPORTED.format("$pullAll"))),
        ({}, {"a": {"b": 1}}, Raises(NotImplementedError, NOT_SUPPORTED.format("a"))),  # a replacement
        ({}, {"$SET": {"a": 1}}, Raises(NotImplementedError, NOT_SUPPORTED.format("$SET"))),
        ({}, 5, Raises(TypeError, not_instance(5, "dict"))),
        ({}, "x", Raises(TypeError, not_instance("x", "dict"))),
        ({}, {5: {}}, Raises(TypeError, not_instance(5, "str"))),
        ({}, {"$set": {5: 1}}, Raises(TypeError, not_instance(5, "str"))),
        # $set and $unset
        ({"a": 5}, {"$set": {"a.b": 1}}, {"a": {"b": 1}}),
        ({}, {"$set": {"a.b.c": 1}}, {"a": {"b": {"c": 1}}}),
        ({"a": 0, "b": 1}, {"$unset": {"a": 1}, "$set": {"a": 2}}, {"b": 1, "a": 2}),
        ({"a": {"b": 1, "c": 2}}, {"$unset": {"a.b": ""}}, {"a": {"c": 2}}),
        ({"a": 1}, {"$unset": {"x.y": 1}}, {"a": 1}),
        ({"a": [{"b": 1}]}, {"$unset": {"a.0.b": 1}}, {"a": [{"b": 1}]}),  # removals step into dicts only
        # $inc
        ({}, {"$inc": {"n": 2}}, {"n": 2}),
        ({"n": 1.5}, {"$inc": {"n": 2}}, {"n": 3.5}),
        ({"n": "ab"}, {"$inc": {"n": "c"}}, {"n": "abc"}),
        ({"n": [1]}, {"$inc": {"n": [2]}}, {"n": [1, 2]}),
        ({"n": "ab"}, {"$inc": {"n": 1}}, Raises(TypeError)),
        ({"n": None}, {"$inc": {"n": 1}}, {"n": 1}),
        ({"n": True}, {"$inc": {"n": 1}}, {"n": 2}),
        ({"n": 2**63 - 1}, {"$inc": {"n": 1}}, {"n": 2**63}),  # Python ints: no overflow
        # $mul
        ({}, {"$mul": {"n": 3}}, {"n": 0}),
        ({}, {"$mul": {"n": 2.5}}, {"n": 0.0}),
        ({"n": "ab"}, {"$mul": {"n": 2}}, {"n": "abab"}),
        ({"n": 4}, {"$mul": {"n": 0.5}}, {"n": 2.0}),
        # $min and $max
        ({"a": None}, {"$min": {"a": 5}}, {"a": 5}),
        ({"a": 3}, {"$min": {"a": 5}}, {"a": 3}),
        ({"a": 7}, {"$min": {"a": 5}}, {"a": 5}),
        ({"a": "x"}, {"$min": {"a": 5}}, Raises(TypeError)),
        ({"a": 7}, {"$max": {"a": 5}}, {"a": 7}),
        ({"a": 2}, {"$max": {"a": 5}}, {"a": 5}),
        ({}, {"$max": {"a.b": 5}}, {"a": {"b": 5}}),
        # $rename
        ({"a": None, "c": 1}, {"$rename": {"a": "b"}}, {"a": None, "c": 1}),
        ({"a": 1, "c": 2}, {"$rename": {"a": "b"}}, {"c": 2, "b": 1}),
        ({"a": 1, "c": 2}, {"$rename": {"a": "a"}}, {"c": 2, "a": 1}),
        ({"a": {"x": 1}}, {"$rename": {"a.x": "b.y"}}, {"a": {}, "b": {"y": 1}}),
        ({}, {"$rename": {"a": 1}}, Raises(TypeError, not_instance(1, "str"))),
        # $bit
        ({"n": 5}, {"$bit": {"n": {"xor": 1, "and": 6}}}, {"n": 5}),
        ({"n": 5}, {"$bit": {"n": {"or": 2}}}, {"n": 7}),
        ({}, {"$bit": {"n": {}}}, {"n": 0}),
        ({"n": True}, {"$bit": {"n": 5}}, {"n": 1}),  # not a dict: nothing applied, an int written
        ({"n": 1.5}, {"$bit": {"n": {"and": 1}}}, Raises(TypeError)),
        ({"n": 1}, {"$bit": {"n": {"and": 2**64}}}, Raises(OverflowError)),
        # $push
        ({}, {"$push": {"a": 1}}, {"a": [1]}),
        ({"a": 5}, {"$push": {"a": 1}}, {"a": [5, 1]}),
        ({"a": None}, {"$push": {"a": 1}}, {"a": [1]}),
        ({"a": []}, {"$push": {"a": {"x": 1}}}, {"a": [{"x": 1}]}),
        ({"a": []}, {"$push": {"a": {"$slice": 1}}}, {"a": [{"$slice": 1}]}),  # no $each: one element
        ({"a": [5]}, {"$push": {"a": {"$each": [3, 1, 2], "$sort": 1}}}, {"a": [1, 2, 3, 5]}),
        ({"a": [5]}, {"$push": {"a": {"$each": [3, 1, 2], "$sort": -1}}}, {"a": [5, 3, 2, 1]}),
        ({"a": [5]}, {"$push": {"a": {"$each": [3, 1, 2], "$sort": 1.0}}}, {"a": [5, 3, 1, 2]}),
        ({"a": [5]}, {"$push": {"a": {"$each": [3, 1, 2], "$sort": 0}}}, {"a": [1, 2, 3, 5]}),
        ({"a": [1, 2]}, {"$push": {"a": {"$each": [8, 9], "$position": 1}}}, {"a": [1, 8, 9, 2]}),
        ({"a": [1, 2]}, {"$push": {"a": {"$each": [8, 9], "$position": -1}}}, {"a": [1, 2, 8, 9]}),
        ({"a": [1, 2]}, {"$push": {"a": {"$each": [8, 9], "$position": 10}}}, {"a": [1, 2, 8, 9]}),
        ({"a": [1, 2]}, {"$push": {"a": {"$each": [8, 9], "$position": 2**64 - 1}}}, {"a": [1, 2, 8, 9]}),
        ({"a": [1, 2]}, {"$push": {"a": {"$each": [8], "$position": 1.0}}}, {"a": [1, 2, 8]}),
        ({"a": [1, 2, 3]}, {"$push": {"a": {"$each": [4], "$slice": -2}}}, {"a": [3, 4]}),
        ({"a": [1, 2, 3]}, {"$push": {"a": {"$each": [4], "$slice": 0}}}, {"a": []}),
        ({"a": [1, 2, 3]}, {"$push": {"a": {"$each": [4], "$slice": 2}}}, {"a": [1, 2]}),
        ({"a": [1, 2, 3]}, {"$push": {"a": {"$each": [4], "$slice": -10}}}, {"a": [1, 2, 3, 4]}),
        ({"a": [1, 2, 3]}, {"$push": {"a": {"$each": [4], "$slice": "x"}}}, Raises(TypeError)),
        ({"a": []}, {"$push": {"a": {"$each": 5}}}, Raises(TypeError, not_instance(5, "list"))),
        ({"a": []}, {"$push": {"a": {"$each": (1, 2)}}}, Raises(TypeError, not_instance((), "list"))),
        # modifiers apply in a fixed order: position, sort, slice
        ({"a": [9]}, {"$push": {"a": {"$slice": 2, "$sort": 1, "$each": [5, 1], "$position": 0}}}, {"a": [1, 5]}),
        (
            {"a": []},
            {"$push": {"a": {"$each": [{"s": 2}, {"s": 1}, {"t": 0}], "$sort": {"s": 1}}}},
            {"a": [{"t": 0}, {"s": 1}, {"s": 2}]},
        ),
        (
            {"a": []},
            {"$push": {"a": {"$each": [{"s": 1, "t": 1}, {"s": 0, "t": 5}, {"s": 1, "t": 3}], "$sort": {"s": 1, "t": -1}}}},
            {"a": [{"s": 0, "t": 5}, {"s": 1, "t": 3}, {"s": 1, "t": 1}]},
        ),
        (
            {"a": []},
            {"$push": {"a": {"$each": [{"p": {"q": 2}}, {"p": {"q": 1}}, 0.5], "$sort": {"p.q": -1}}}},
            {"a": [{"p": {"q": 2}}, {"p": {"q": 1}}, 0.5]},
        ),
        ({"a": []}, {"$push": {"a": {"$each": [{"s": 1}, {"s": "x"}], "$sort": {"s": 1}}}}, Raises(TypeError)),
        ({"a": []}, {"$push": {"a": {"$each": [1], "$sort": {"s": 1.0}}}}, Raises(TypeError)),
        ({"a": []}, {"$push": {"a": {"$each": [2, 1], "$sort": {}}}}, {"a": [2, 1]}),
        ({"a": []}, {"$push": {"a": {"$each": [2, 1], "$sort": "x"}}}, {"a": [2, 1]}),
        # $addToSet
        ({"a": [1.0]}, {"$addToSet": {"a": 1}}, {"a": [1.0]}),
        ({"a": []}, {"$addToSet": {"a": {"$each": [2, 2, 3]}}}, {"a": [2, 3]}),
        ({"a": [{"x": 1}]}, {"$addToSet": {"a": {"x": 1}}}, {"a": [{"x": 1}]}),
        ({}, {"$addToSet": {"a": 1}}, {"a": [1]}),
        ({"a": 7}, {"$addToSet": {"a": 7}}, {"a": [7]}),
        ({"a": []}, {"$addToSet": {"a": {"$each": 1}}}, Raises(TypeError, not_instance(1, "list"))),
        # $pull
        ({"a": [1, 2, 2.0, 3]}, {"$pull": {"a": 2}}, {"a": [1, 3]}),
        ({"a": [1, True, 0]}, {"$pull": {"a": 1}}, {"a": [0]}),
        ({"a": [1, 2, 3]}, {"$pull": {"a": {"$gt": 1}}}, {"a": [1, 2, 3]}),  # scalars stay
        ({"a": [{"x": 1}, {"x": 2}, 5]}, {"$pull": {"a": {"x": 1}}}, {"a": [{"x": 2}, 5]}),
        ({"a": [{"x": 1}, {"x": 5}]}, {"$pull": {"a": {"x": {"$gte": 2}}}}, {"a": [{"x": 1}]}),
        ({"a": 5}, {"$pull": {"a": 5}}, {"a": 5}),
        ({}, {"$pull": {"a": 5}}, {}),
        ({"a": [{"x": 1}]}, {"$pull": {"a": {"x": {"$bad": 1}}}}, Raises(ValueError, "unknown query operator: $bad")),
        # $pop
        ({"a": [1, 2, 3]}, {"$pop": {"a": -1}}, {"a": [2, 3]}),
        ({"a": [1, 2, 3]}, {"$pop": {"a": 1}}, {"a": [1, 2]}),
        ({"a": [1, 2, 3]}, {"$pop": {"a": 0}}, {"a": [1, 2]}),
        ({"a": [1, 2, 3]}, {"$pop": {"a": 2}}, {"a": [1, 2]}),
        ({"a": []}, {"$pop": {"a": "x"}}, {"a": []}),
        ({"a": [1]}, {"$pop": {"a": "x"}}, Raises(TypeError)),
        ({"a": 1}, {"$pop": {"a": 1}}, {"a": 1}),
        # writes step into lists by position
        ({"s": [10, 20]}, {"$inc": {"s.1": 5}}, {"s": [10, 25]}),
        ({"s": [10, 20]}, {"$set": {"s.0": 1}}, {"s": [1, 20]}),
        ({"s": [10]}, {"$set": {"s.3": 1}}, {"s": [10, None, None, 1]}),
        ({"s": [{"a": 1}]}, {"$set": {"s.0.b": 2}}, {"s": [{"a": 1, "b": 2}]}),
        ({"s": [5]}, {"$set": {"s.0.b": 2}}, {"s": [{"b": 2}]}),
        ({"s": [[1, 2]]}, {"$set": {"s.0.1": 9}}, {"s": [[1, 9]]}),
        ({"s": [10]}, {"$set": {"s.+1": 1}}, {"s": [10, 1]}),
        ({"s": [[1]]}, {"$push": {"s.0": 2}}, {"s": [[1, 2]]}),
        ({"s": [1, 2]}, {"$max": {"s.1": 7}}, {"s": [1, 7]}),
        ({"s": [10]}, {"$set": {"s.x": 1}}, Raises(ValueError, "cannot write field 'x' of path 's.x' into a list")),
        ({"s": [10]}, {"$set": {"s.x.y": 1}}, Raises(ValueError, "cannot write field 'x' of path 's.x.y' into a list")),
        ({"s": [10]}, {"$set": {"s.-1": 1}}, Raises(ValueError, "cannot write field '-1' of path 's.-1' into a list")),
        ({"s": []}, {"$set": {"s.99999999999": 1}}, Raises(ValueError, "list position 99999999999 of path 's.99999999999' is too far past the end of the list")),
        # the writes of one update pad no further than a document within the size limit can hold
        ({"s": []}, {"$set": {"s.1048576": 1, "s.2097152": 1}}, Raises(RuntimeError, "Document too large: 17763267 bytes, the limit is 16777216 bytes")),
        ({"a": [], "b": [], "c": []}, {"$set": {"a.1048576": 1, "b.1048576": 1, "c.1048576": 1}}, Raises(RuntimeError, "Document too large: 24978222 bytes, the limit is 16777216 bytes")),
        ({"a": [], "b": [], "c": []}, [{"$set": {"a.1048576": 1}}, {"$set": {"b.1048576": 1}}, {"$set": {"c.1048576": 1}}], Raises(RuntimeError, "Document too large: 24978222 bytes, the limit is 16777216 bytes")),
        ({"s": [10]}, {"$push": {"s.$": 1}}, Raises(ValueError)),  # "$" is a field name to $push
    ],
)
def test_operator_updates(doc, update, expected):
    if isinstance(expected, Raises):
        check(lambda: apply_update(doc, update), expected)
    else:
        assert_same(applied(doc, update), expected)


# (document, update, keyword arguments, expected document)
@pytest.mark.parametrize(
    "doc, update, kwargs, expected",
    [
        ({"grades": [80, 85, 90]}, {"$set": {"grades.$": 82}}, {"query": {"grades": 85}}, {"grades": [80, 82, 90]}),
        ({"grades": [80, 85, 90]}, {"$set": {"grades.$": 82}}, {}, {"grades": [80, 85, 90]}),
        ({"grades": [80, 85, 90]}, {"$set": {"grades.$": 82}}, {"query": {"grades": 70}}, {"grades": [80, 85, 90]}),
        ({"grades": [80, 90]}, {"$set": {"grades.$": 0}}, {"query": {"grades": {"$gte": 85}}}, {"grades": [80, 0]}),
        ({"grades": [80, 85]}, {"$inc": {"grades.$": 1}}, {"query": {"grades": 85}}, {"grades": [80, 86]}),
        ({"grades": [80, 85]}, {"$inc": {"grades.$": 1}}, {"query": {"grades": 70}}, {"grades": [80, 85]}),
        (
            {"items": [{"sku": "a"}, {"sku": "b"}]},
            {"$set": {"items.$.qty": 0}},
            {"query": {"items.sku": "b"}},
            {"items": [{"sku": "a"}, {"sku": "b", "qty": 0}]},
        ),
        (
            {"items": [{"qty": 1}, {"qty": 5}]},
            {"$set": {"items.$.qty": 0}},
            {"query": {"items.qty": {"$gt": 1}}},  # equality only
            {"items": [{"qty": 1}, {"qty": 5}]},
        ),
        (
            {"items": [{"qty": 1}, {"qty": 5}]},
            {"$set": {"items.$.ok": True}},
            {"query": {"items": {"qty": 5}}},  # a dict condition on dict elements is a filter
            {"items": [{"qty": 1}, {"qty": 5, "ok": True}]},
        ),
        (
            {"a": [1, 2], "b": [3, 4]},
            {"$set": {"b.$": 0}},
            {"query": {"a": 2, "b": 4}},  # the first key that picks an element decides
            {"a": [1, 2], "b": [3, 0]},
        ),
        ({"a": [1, 2]}, {"$set": {"a.$": 0}}, {"query": {"$and": [{"a": 2}]}}, {"a": [1, 2]}),
        ({"a": 5}, {"$set": {"a.$": 0}}, {"query": {"a": 5}}, {"a": 5}),
        # all elements
        ({"a": [1, 2, 3]}, {"$set": {"a.$[]": 0}}, {}, {"a": [0, 0, 0]}),
        ({"a": 5}, {"$set": {"a.$[]": 0}}, {}, {"a": 5}),
        ({"a": [{"b": 0}, 7]}, {"$set": {"a.$[].b": 1}}, {}, {"a": [{"b": 1}, {"b": 1}]}),
        ({"a": [1, 2]}, {"$inc": {"a.$[]": 10}}, {}, {"a": [11, 12]}),
        ({"a": [{"n": 1}, {}]}, {"$inc": {"a.$[].n": 1}}, {}, {"a": [{"n": 2}, {"n": 1}]}),
        ({}, {"$set": {"a.$[]": 0}}, {}, {}),
        # identified elements
        ({"g": [80, 85, 90]}, {"$set": {"g.$[e]": 0}}, {"array_filters": [{"e": {"$gte": 85}}]}, {"g": [80, 0, 0]}),
        (
            {"g": [{"s": 1}, {"s": 2}]},
            {"$set": {"g.$[e].s": 0}},
            {"array_filters": [{"e.s": {"$gt": 1}}]},
            {"g": [{"s": 1}, {"s": 0}]},
        ),
        (
            {"g": [{"x": {"y": 1}}, {"x": {"y": 2}}]},
            {"$set": {"g.$[e].z": 0}},
            {"array_filters": [{"e.x.y": 1}]},
            {"g": [{"x": {"y": 1}, "z": 0}, {"x": {"y": 2}}]},
        ),
        ({"g": [80, 85, 90]}, {"$set": {"g.$[e]": 0}}, {}, {"g": [80, 85, 90]}),
        ({"g": [80, 85, 90]}, {"$set": {"g.$[e]": 0}}, {"array_filters": [{"f": 1}]}, {"g": [80, 85, 90]}),
        ({"g": [1, 5]}, {"$inc": {"g.$[big]": 100}}, {"array_filters": [{"big": {"$gt": 2}}]}, {"g": [1, 105]}),
        ({"\u00fc": [1, 2]}, {"$set": {"\u00fc.$[e]": 0}}, {"array_filters": [{"e": 2}]}, {"\u00fc": [1, 0]}),
        ({"g": [1, 2]}, {"$set": {"g.$[\u00e9]": 0}}, {"array_filters": [{"\u00e9": 1}]}, {"g": [0, 2]}),
        # a plain path keeps its "$" segments as field names for other operators
        ({}, {"$max": {"a.$[e]": 1}}, {}, {"a": {"$[e]": 1}}),
    ],
)
def test_positional_paths(doc, update, kwargs, expected):
    assert_same(applied(doc, update, **kwargs), expected)


def test_array_filters_are_checked_before_anything_is_written():
    doc = {"a": 1}
    with pytest.raises(TypeError, match=not_instance(5, "dict")):
        apply_update(doc, {"$set": {"a": 2}}, array_filters=[5])
    with pytest.raises(TypeError, match=not_instance(1, "str")):
        apply_update(doc, {"$set": {"a": 2}}, array_filters=[{1: 2}])
    assert doc == {"a": 1}


def test_argument_checks():
    with pytest.raises(TypeError, match=r"^argument 'doc': 'list' object is not an instance of 'dict'$"):
        apply_update([1], {})
    with pytest.raises(TypeError, match=r"^argument 'array_filters': 'dict' object is not an instance of 'list'$"):
        apply_update({}, {}, array_filters={})
    with pytest.raises(TypeError, match=r"^argument 'query': 'list' object is not an instance of 'dict'$"):
        apply_update({}, {}, query=[])
    with pytest.raises(TypeError):
        apply_update({}, {}, None)  # array_filters and query are keyword-only
    assert apply_update(doc={}, update={}) is None


def test_values_are_stored_by_reference():
    shared = [1]
    doc = applied({}, {"$set": {"a": shared, "b": shared}})
    shared.append(2)
    assert doc == {"a": [1, 2], "b": [1, 2]} and doc["a"] is shared
    each = [{"x": 1}]
    doc = applied({"l": []}, {"$push": {"l": {"$each": each}}})
    assert doc["l"][0] is each[0]
    doc = applied({"a": [1, 2, 3]}, {"$set": {"a.$[]": shared}})
    assert all(v is shared for v in doc["a"])


def test_add_to_set_of_many_values_onto_many_elements():
    # One `in` scan of the list per value took minutes at this size. Equal is still Python's ==
    # (1, 1.0 and True are one element), and from the first value of another kind on, `in` decides.
    n = 200_000
    each = [float(i) for i in range(n // 2, n + n // 2)] + [str(i) for i in range(n)] + [True, b"0", None, None]
    each += [{"x": 1}, 5, {"x": 1.0}, n * 2, n * 2]
    doc = applied({"a": list(range(n))}, {"$addToSet": {"a": {"$each": each}}})
    want = list(range(n)) + [float(i) for i in range(n, n + n // 2)] + [str(i) for i in range(n)] + [b"0", None, {"x": 1}, n * 2]
    assert doc["a"] == want
    assert [type(v) for v in doc["a"][n - 1:n + 1]] == [int, float]


def test_a_list_field_is_changed_in_place():
    lst = [3, 1]
    doc = {"a": lst}
    applied(doc, {"$push": {"a": {"$each": [2], "$sort": 1}}, "$addToSet": {"a": 9}, "$pop": {"a": 1}})
    assert doc["a"] is lst and lst == [1, 2, 3]


def test_no_rollback():
    doc = {"b": 1}
    with pytest.raises(TypeError):
        apply_update(doc, {"$set": {"a": 1}, "$inc": {"b": "x"}})
    assert doc == {"b": 1, "a": 1}
    doc = {"x": 1}
    with pytest.raises(NotImplementedError):
        apply_update(doc, {"$set": {"y": 2}, "$bogus": {}, "$unset": {"x": 1}})
    assert doc == {"x": 1, "y": 2}
    # a $push whose $sort fails keeps the elements it added to the list in the document
    doc = {"a": [1]}
    with pytest.raises(TypeError):
        apply_update(doc, {"$push": {"a": {"$each": ["x"], "$sort": 1}}})
    assert doc == {"a": [1, "x"]}


def test_push_each_of_the_list_itself_ends():
    doc = {"a": [1, 2]}
    applied(doc, {"$push": {"a": {"$each": doc["a"], "$position": 0}}})
    assert doc == {"a": [1, 2, 1, 2]}


def test_sort_by_fields_of_list_subclass():
    class Tracked(list):
        sorts = 0

        def sort(self, **kwargs):
            Tracked.sorts += 1
            super().sort(**kwargs)

    doc = {"a": Tracked([{"s": 2}, {"s": 1}])}
    applied(doc, {"$push": {"a": {"$each": [], "$sort": {"s": 1}}}})
    assert doc["a"] == [{"s": 1}, {"s": 2}] and Tracked.sorts == 1


def test_current_date():
    doc = applied({}, {"$currentDate": {"t": True, "u": {"$type": "timestamp"}, "v": {"$type": "date"}}})
    assert isinstance(doc["t"], str) and doc["t"].endswith("+00:00")
    assert isinstance(doc["u"], float)
    assert isinstance(doc["v"], str)
    parsed = dt.datetime.fromisoformat(doc["t"])
    assert abs((dt.datetime.now(dt.timezone.utc) - parsed).total_seconds()) < 60
    with pytest.raises(TypeError, match=not_instance(1, "str")):
        apply_update({}, {"$currentDate": {"t": {"$type": 1}}})


class OnCall:
    """An $inc argument whose addition runs `action` on the n-th call (counting from 1)."""

    def __init__(self, n, action):
        self.calls, self.n, self.action = 0, n, action

    def __radd__(self, other):
        self.calls += 1
        if self.calls == self.n:
            self.action()
        return other


@pytest.mark.parametrize("call", [1, 2, 3, 4])
def test_update_grown_while_applied(call):
    # Python code run by a step grows the operand being walked: the update stops with the walk's
    # error and keeps what it did, whether the update is walked afresh or applied again (the same
    # update dict, unchanged, several times in a row).
    operand = {}
    operand.update({"a": OnCall(call, lambda: operand.update(z=1)), "b": 1})
    update = {"$inc": operand}
    for _ in range(call - 1):
        assert applied({"a": 1, "b": 1}, update) == {"a": 1, "b": 2}
    doc = {"a": 1, "b": 1}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        apply_update(doc, update)
    assert doc == {"a": 1, "b": 1}


@pytest.mark.parametrize("call", [1, 2, 3, 4])
def test_later_operand_replaced_while_applied(call):
    # A step replaces the value of a later operator's field: that field writes the new value.
    update = {}
    update.update({"$inc": {"a": OnCall(call, lambda: update["$set"].update(b="new"))}, "$set": {"b": "old"}})
    for _ in range(call - 1):
        assert applied({"a": 1}, update) == {"a": 1, "b": "old"}
    assert applied({"a": 1}, update) == {"a": 1, "b": "new"}


@pytest.mark.parametrize("call", [1, 2, 3, 4])
def test_operator_added_while_applied(call):
    # A step adds an operator to the update itself: the walk of the update raises after the
    # current operator is done.
    update = {}
    update.update({"$inc": {"a": OnCall(call, lambda: update.update({"$max": {"m": 1}})), "b": 1}})
    for _ in range(call - 1):
        assert applied({"a": 1, "b": 1}, update) == {"a": 1, "b": 2}
    doc = {"a": 1, "b": 1}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        apply_update(doc, update)
    assert doc == {"a": 1, "b": 2}


def test_repeated_update_sees_changes_between_calls():
    update = {"$set": {"a": 1}}
    for expected in (1, 1, 1):
        assert applied({}, update) == {"a": expected}
    update["$set"]["a"] = 2
    assert applied({}, update) == {"a": 2}
    update["$inc"] = {"n": 1}
    assert applied({"n": 1}, update) == {"n": 2, "a": 2}
    update["$set"] = {"b": 3}
    assert applied({}, update) == {"b": 3, "n": 1}
    update["$bad"] = {}
    with pytest.raises(NotImplementedError):
        apply_update({}, update)
    with pytest.raises(NotImplementedError):
        apply_update({}, update)


def test_repeated_update_from_other_threads():
    import threading

    update = {"$inc": {"n": 1}, "$push": {"seen": 1}}
    docs = [{"n": 0} for _ in range(8)]

    def work(doc):
        for _ in range(2000):
            apply_update(doc, update)

    threads = [threading.Thread(target=work, args=(d,)) for d in docs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(d["n"] == 2000 and len(d["seen"]) == 2000 for d in docs)


# pipeline-style updates
@pytest.mark.parametrize(
    "doc, pipeline, expected",
    [
        ({}, [{"$set": {"a": 1, "b": "$a"}}], {"a": 1, "b": 1}),
        ({"a": 1, "b": 2}, [{"$set": {"a": "$b", "b": "$a"}}], {"a": 2, "b": 2}),
        ({"a": 1}, [{"$addFields": {"c": "$a"}}], {"a": 1, "c": 1}),
        ({"a": 1}, [{"$set": {"c": "$a"}}], {"a": 1, "c": 1}),
        ({"a": 1}, [{"$set": {"x": 1}, "$unset": "a"}], {"a": 1, "x": 1}),
        ({"a": 1, "b": 2}, [{"$project": {"a": 1}}], {"a": 1, "b": 2}),
        ({"a": 1, "b": {"c": 1, "d": 2}}, [{"$unset": ["a", "b.c"]}], {"b": {"d": 2}}),
        ({"a": 1}, [{"$unset": "a"}], {}),
        ({"a": 1}, [{"$unset": 5}], {"a": 1}),
        ({"sub": {"x": 1}, "y": 2}, [{"$replaceRoot": {"newRoot": "$sub"}}], {"x": 1}),
        ({"a": 1}, [{"$replaceRoot": {"newRoot": "$missing"}}], {"a": 1}),
        ({"a": 1}, [{"$replaceRoot": {}}], {"a": 1}),
        ({"a": 1}, [{"$replaceWith": "$$ROOT"}], {"a": 1}),
        ({"a": {"b": 2}}, [{"$replaceWith": "$a"}, {"$set": {"c": "$b"}}], {"b": 2, "c": 2}),
        ({"a": 1}, [], {"a": 1}),
        ({"s": [10, 20]}, [{"$set": {"s.1": {"$add": ["$s.1", 5]}}}], {"s": [10, 25]}),
        ({}, [{}], Raises(RuntimeError, "pipeline update stage must be a non-empty dict")),
        ({}, [5], Raises(TypeError, not_instance(5, "dict"))),
        ({}, [{"$set": 5}], Raises(TypeError, not_instance(5, "dict"))),
        ({}, [{"$replaceRoot": 5}], Raises(TypeError, not_instance(5, "dict"))),
        ({}, [{5: 1}], Raises(TypeError, not_instance(5, "str"))),
        ({}, [{"$set": {5: 1}}], Raises(TypeError, not_instance(5, "str"))),
        ({}, [{"$set": {"a": {"$nope": 1}}}], Raises(ValueError, "Unsupported expression operator: $nope")),
    ],
)
def test_pipeline_updates(doc, pipeline, expected):
    if isinstance(expected, Raises):
        check(lambda: apply_update(doc, pipeline), expected)
    else:
        assert_same(applied(doc, pipeline), expected)


def test_pipeline_unset_list_stops_at_a_bad_element():
    doc = {"a": 1, "b": 2}
    with pytest.raises(TypeError, match=not_instance(1, "str")):
        apply_update(doc, [{"$unset": ["a", 1, "b"]}])
    assert doc == {"b": 2}


def test_pipeline_ignores_array_filters_and_query():
    assert applied({}, [{"$set": {"a": 1}}], array_filters=[{"e": 1}], query={"x": 1}) == {"a": 1}


def test_replace_root_of_a_dict_subclass_uses_its_methods():
    calls = []

    class Doc(dict):
        def clear(self):
            calls.append("clear")
            super().clear()

        def update(self, other):
            calls.append("update")
            super().update(other)

    doc = Doc(a={"x": 1}, b=2)
    applied(doc, [{"$replaceWith": "$a"}])
    assert doc == {"x": 1} and calls == ["clear", "update"]


def test_deep_pipeline_expression_is_refused():
    expr = 1
    for _ in range(100_000):
        expr = {"$add": [expr]}
    with pytest.raises(RecursionError):
        apply_update({}, [{"$set": {"a": expr}}])


def test_deep_pull_filter_is_refused():
    cond = {"x": 1}
    for _ in range(100_000):
        cond = {"$and": [cond]}
    with pytest.raises(RecursionError):
        apply_update({"a": [{"x": 1}]}, {"$pull": {"a": cond}})
    assert sys.getrecursionlimit() > 0
