"""The filter matcher on Python documents (match_doc, CompiledQuery): the walk over a filter, the
logical operators, $expr, $text, $comment, and the field operators with Python's own comparisons."""

import re
import sys

import pytest

from nimbat._nimbat_core import ObjectId, compile_query, match_doc
from typed import Raises, check

UNKNOWN = "unknown query operator: {}"


def not_instance(value, expected):
    if value is None:
        return f"'None' is not an instance of '{expected}'"
    return f"'{type(value).__name__}' object is not an instance of '{expected}'"


def matches(doc, query):
    """The matcher through both entries: a compiled query and match_doc must agree."""
    compiled = compile_query(query)(doc)
    assert match_doc(doc, query) is compiled
    return compiled


OID = ObjectId("5f0c1a2b3c4d5e6f70819203")


@pytest.mark.parametrize(
    "query, doc, expected",
    [
        # the walk, equality and missing fields
        ({}, {"a": 1}, True),
        ({"a": {}}, {}, True),
        ({"a": None}, {}, True),
        ({"a": None}, {"a": None}, True),
        ({"a": None}, {"a": 0}, False),
        ({"a": {"$exists": False}}, {}, True),
        ({"a": {"$exists": False}}, {"a": None}, False),
        ({"a": 1}, {"a": 1.0}, True),
        ({"a": 1}, {"a": True}, True),
        ({"a": 1}, {"a": [1, 2]}, False),  # lists are not traversed
        ({"a": [1, 2]}, {"a": [1, 2]}, True),
        ({"a": {"b": 1}}, {"a": {"b": 1}}, Raises(ValueError, UNKNOWN.format("b"))),
        ({"a": {"$eq": {"b": 1}}}, {"a": {"b": 1}}, True),
        ({"a": 2, "b": {"$bogus": 1}}, {"a": 1}, False),  # stops before the malformed entry
        ({"a": 2, "b": {"$bogus": 1}}, {"a": 2}, Raises(ValueError, UNKNOWN.format("$bogus"))),
        ({"$where": "x"}, {"$where": "x"}, True),  # any other "$" key is a field path
        ({"$where": "x"}, {}, False),
        ({"$comment": 5}, {}, True),
        ({"_id": "5f0c1a2b3c4d5e6f70819203"}, {"_id": OID}, True),
        ({"a.1": 5}, {"a": [4, 5]}, True),
        ({"a.b": 5}, {"a": [{"b": 5}]}, False),
        ({"a.0.b": 5}, {"a": [{"b": 5}]}, True),
        ({"a": re.compile("x")}, {"a": "x"}, False),  # a pattern is an equality value
        ({5: 1}, {}, Raises(TypeError, not_instance(5, "str"))),
        # logical operators
        ({"$or": []}, {}, False),
        ({"$and": []}, {}, True),
        ({"$nor": []}, {}, True),
        ({"$or": [{"a": 1}, {"b": 2}]}, {"b": 2}, True),
        ({"$and": [{"a": 1}, {"b": 2}]}, {"a": 1}, False),
        ({"$nor": [{"a": 1}]}, {"a": 2}, True),
        ({"$or": {"a": 1}}, {"a": 1}, Raises(TypeError, not_instance({}, "list"))),
        ({"$or": ({"a": 1},)}, {"a": 1}, Raises(TypeError, not_instance((), "list"))),
        ({"$or": [{"a": 1}, 5]}, {"a": 1}, Raises(TypeError, not_instance(5, "dict"))),
        ({"$and": [{"a": 2}, None]}, {"a": 1}, Raises(TypeError, not_instance(None, "dict"))),
        ({"$or": [{"a": 1}, {"$bogus": 1}]}, {"a": 1}, True),  # decided before the bad clause
        # $expr
        ({"$expr": {"$gt": ["$a", 1]}}, {"a": 2}, True),
        ({"$expr": "$a"}, {"a": 0}, False),
        ({"$expr": "$a"}, {"a": ""}, False),
        ({"$expr": "$a"}, {"a": []}, False),
        ({"$expr": {"$nope": 1}}, {}, Raises(ValueError, "Unsupported expression operator: $nope")),
        # comparison operators
        ({"a": {"$gt": 5}}, {"a": "x"}, Raises(TypeError)),
        ({"a": {"$gt": 5}}, {}, False),
        ({"a": {"$gt": 5}}, {"a": None}, False),
        ({"a": {"$gt": None}}, {"a": 5}, Raises(TypeError)),
        ({"a": {"$gte": None}}, {}, False),
        ({"a": {"$gt": True}}, {"a": 2}, True),
        ({"a": {"$eq": 1}}, {"a": True}, True),
        ({"a": {"$lt": 2.5}}, {"a": 2}, True),
        ({"a": {"$lte": "b"}}, {"a": "b"}, True),
        ({"a": {"$gte": 2**70}}, {"a": 2**71}, True),
        ({"a": {"$ne": 1}}, {}, True),
        ({"a": {"$ne": 1}}, {"a": [1, 2]}, True),
        ({"a": {"$ne": 1}}, {"a": 1.0}, False),
        ({"a": {"$gt": 1, "$lt": 5}}, {"a": 3}, True),
        ({"a": {"$gt": 1, "$lt": 5}}, {"a": 7}, False),
        # membership
        ({"a": {"$in": [1, 2]}}, {"a": [5, 2]}, True),
        ({"a": {"$in": [1, 2]}}, {"a": []}, False),
        ({"a": {"$in": [None]}}, {}, True),
        ({"a": {"$in": "abc"}}, {"a": "b"}, True),
        ({"a": {"$in": {"k": 1}}}, {"a": "k"}, True),  # a dict tests its keys
        ({"a": {"$in": 5}}, {"a": 1}, Raises(TypeError)),
        ({"a": {"$in": 5}}, {"a": []}, False),
        ({"a": {"$nin": [1]}}, {"a": []}, True),
        ({"a": {"$nin": [1]}}, {"a": [2, 3]}, True),
        ({"a": {"$nin": [1]}}, {"a": [3, 1]}, False),
        ({"a": {"$nin": [1]}}, {}, True),
        ({"a": {"$nin": [None]}}, {}, False),
        ({"a": {"$all": []}}, {"a": [7]}, True),
        ({"a": {"$all": []}}, {"a": 1}, False),
        ({"a": {"$all": [1, 2]}}, {"a": [2, 3, 1]}, True),
        ({"a": {"$all": [1, 4]}}, {"a": [2, 3, 1]}, False),
        ({"a": {"$all": "x"}}, {"a": [1]}, Raises(TypeError, not_instance("x", "list"))),
        ({"a": {"$all": "x"}}, {"a": 1}, False),
        # $size
        ({"a": {"$size": 2}}, {"a": [1, 2]}, True),
        ({"a": {"$size": 2}}, {"a": [1]}, False),
        ({"a": {"$size": -1}}, {"a": [1]}, Raises(OverflowError)),
        ({"a": {"$size": 2.0}}, {"a": [1, 2]}, Raises(TypeError)),
        ({"a": {"$size": -1}}, {"a": "xy"}, False),
        ({"a": {"$size": 2.0}}, {"a": "xy"}, False),
        # $exists
        ({"a": {"$exists": 1}}, {"a": None}, True),
        ({"a.1": {"$exists": True}}, {"a": [0, 0]}, True),
        ({"a.2": {"$exists": True}}, {"a": [0, 0]}, False),
        ({"a.b": {"$exists": 0}}, {"a": {"c": 1}}, True),
        # $type
        ({"a": {"$type": "number"}}, {"a": True}, True),
        ({"a": {"$type": ["bool", "string"]}}, {"a": "s"}, True),
        ({"a": {"$type": ("int",)}}, {"a": 3}, True),
        ({"a": {"$type": 2}}, {"a": 1}, Raises(TypeError, not_instance(2, "Sequence"))),
        ({"a": {"$type": ["int", 2]}}, {"a": 1}, Raises(TypeError, not_instance(2, "str"))),
        ({"a": {"$type": "null"}}, {}, True),
        ({"a": {"$type": "bool"}}, {"a": 1}, False),
        ({"a": {"$type": "long"}}, {"a": False}, True),
        ({"a": {"$type": "double"}}, {"a": 1}, False),
        ({"a": {"$type": "array"}}, {"a": (1,)}, False),
        ({"a": {"$type": "object"}}, {"a": {}}, True),
        ({"a": {"$type": "date"}}, {"a": 1}, False),
        # $mod
        ({"a": {"$mod": [3, -2]}}, {"a": -5}, True),
        ({"a": {"$mod": [3, 1]}}, {"a": 7}, True),
        ({"a": {"$mod": [0, 0]}}, {"a": 0}, False),
        ({"a": {"$mod": [3]}}, {"a": 3}, False),
        ({"a": {"$mod": [3, 1]}}, {"a": "4"}, False),
        ({"a": {"$mod": [-1, 0]}}, {"a": -(2**63)}, True),  # no overflow
        ({"a": {"$mod": [3, 1]}}, {"a": 7.9}, True),  # a float is truncated toward zero
        ({"a": {"$mod": [3, 0]}}, {"a": float("nan")}, False),
        ({"a": {"$mod": [3.0, 1]}}, {"a": 4}, Raises(TypeError)),
        # $regex and $options
        ({"a": {"$regex": "^ab", "$options": "i"}}, {"a": "ABC"}, True),
        ({"a": {"$regex": "^ab"}}, {"a": "ABC"}, False),
        ({"a": {"$regex": ""}}, {"a": ""}, True),
        ({"a": {"$regex": "x"}}, {"a": 5}, False),
        ({"a": {"$regex": "x"}}, {}, False),
        ({"a": {"$regex": re.compile("x")}}, {"a": "x"}, Raises(TypeError, not_instance(re.compile("x"), "str"))),
        ({"a": {"$regex": re.compile("x")}}, {}, False),
        ({"a": {"$regex": "(a+)+"}}, {"a": "a"}, Raises(ValueError, "regex pattern rejected: nested quantifiers are not allowed")),
        ({"a": {"$regex": "^x", "$options": "xi"}}, {"a": "X1"}, True),
        ({"a": {"$regex": "^a b", "$options": "x"}}, {"a": "ab"}, True),  # x: white space is ignored
        ({"a": {"$regex": "^a b"}}, {"a": "ab"}, False),
        ({"a": {"$regex": "^b", "$options": "m"}}, {"a": "a\nb"}, True),
        ({"a": {"$regex": "(?<=a)b"}}, {"a": "ab"}, True),
        ({"a": {"$regex": "(?=a)(a|a)*b"}}, {"a": "a" * 40 + "!b"},
         Raises(ValueError, "regular expression exceeded its match limit")),  # bounded backtracking
        ({"a": {"$regex": "(a|a)*b"}}, {"a": "a" * 40 + "\ud800"}, False),  # lone surrogate text
        ({"a": {"$regex": "a.b", "$options": "s"}}, {"a": "a\nb"}, True),
        ({"a": {"$regex": "a.b"}}, {"a": "a\nb"}, False),
        ({"a": {"$gt": 1, "$options": 5}}, {}, Raises(TypeError, not_instance(5, "str"))),
        ({"a": {"$options": "i"}}, {}, True),
        # $not
        ({"a": {"$not": {"$gt": 5}}}, {"a": 3}, True),
        ({"a": {"$not": {"$gt": 5}}}, {"a": 7}, False),
        ({"a": {"$not": {"$gt": 5}}}, {"a": "x"}, Raises(TypeError)),
        ({"a": {"$not": "x"}}, {"a": 1}, False),
        ({"a": {"$not": {}}}, {"a": 1}, False),
        ({"a": {"$not": {"$regex": "A"}}}, {"a": "a"}, True),
        ({"a": {"$not": {"$regex": "A", "$options": "i"}}}, {"a": "a"}, False),  # options honoured
        ({"a": {"$not": {"$regex": "A"}, "$options": "i"}}, {"a": "a"}, False),
        ({"a": {"$not": {"$nearSphere": 1}}}, {"a": [0, 0]}, False),
        ({"a": {"$not": {5: 1}}}, {"a": 1}, Raises(TypeError, not_instance(5, "str"))),
        # $elemMatch
        ({"a": {"$elemMatch": {"b": 1}}}, {"a": [{"b": 1}, 3]}, True),
        ({"a": {"$elemMatch": {"value": 3}}}, {"a": [{"b": 1}, 3]}, True),
        ({"a": {"$elemMatch": {"value": {"$gt": 5}}}}, {"a": [1, 7]}, True),
        ({"a": {"$elemMatch": {"$gt": 5}}}, {"a": [1, 7]}, False),
        ({"a": {"$elemMatch": {"b": 1, "c": 2}}}, {"a": [{"b": 1}, {"c": 2}]}, False),
        ({"a": {"$elemMatch": {"b": 1}}}, {"a": []}, False),
        ({"a": {"$elemMatch": 3}}, {"a": [1]}, Raises(TypeError, not_instance(3, "dict"))),
        ({"a": {"$elemMatch": 3}}, {"a": 3}, False),
        # bit operators
        ({"a": {"$bitsAllSet": 5}}, {"a": 7}, True),
        ({"a": {"$bitsAllSet": 5}}, {"a": 6}, False),
        ({"a": {"$bitsAnySet": [1, 4]}}, {"a": 2}, True),
        ({"a": {"$bitsAllClear": []}}, {"a": 123}, True),
        ({"a": {"$bitsAnyClear": 3}}, {"a": 1}, True),
        ({"a": {"$bitsAllSet": "5"}}, {"a": 7}, False),
        ({"a": {"$bitsAllSet": 2**70}}, {"a": 7}, False),
        ({"a": {"$bitsAllSet": 1}}, {"a": -1}, True),
        ({"a": {"$bitsAllSet": [200]}}, {"a": -1}, True),  # past bit 63: the sign bit
        ({"a": {"$bitsAnySet": [200]}}, {"a": 2**62}, False),
        ({"a": {"$bitsAllSet": [-1]}}, {"a": 1}, Raises(ValueError, "bit position -1 is negative")),
        ({"a": {"$bitsAllSet": 1}}, {"a": "1"}, False),
        ({"a": {"$bitsAllSet": 4}}, {"a": 4.0}, True),
        ({"a": {"$bitsAllSet": 4}}, {"a": 4.5}, False),
        # geometry operators without a geometry branch
        ({"a": {"$maxDistance": 10}}, {"a": [0, 0]}, False),
        ({"a": {"$foo": 1}}, {"a": 1}, Raises(ValueError, UNKNOWN.format("$foo"))),
        ({"a": {"$GT": 1}}, {"a": 2}, Raises(ValueError, UNKNOWN.format("$GT"))),
    ],
)
def test_match(query, doc, expected):
    check(lambda: matches(doc, query), expected)


@pytest.mark.parametrize(
    "search, doc, expected",
    [
        ({"$search": "Hello  WORLD"}, {"t": "say hello", "u": ["world!"]}, True),
        ({"$search": "Hello  WORLD"}, {"t": "hello", "n": "worl"}, False),
        ({"$search": 7}, {}, True),
        ({}, {}, True),
        ("abc", {"x": "xxABCxx"}, True),  # a non-dict operand is the search text itself
        (123, {"x": "a123"}, True),
        ({"$search": "ell"}, {"t": "Hello"}, True),  # substrings, not words
        ({"$search": "title"}, {"title": "x"}, False),  # keys are not searched
        ({"$search": "title"}, {"t": ("title",)}, False),  # tuples are not walked
        ({"$search": "title"}, {"n": [{"m": "a title"}]}, True),
        ({"$search": "a\u2003b"}, {"t": "b a"}, True),  # split at Unicode white space
        ({"$search": "\u1e9e"}, {"t": "stra\u00dfe"}, True),  # full lower-case mapping
        ({"$search": "x y"}, {"t": "x", "u": 5, "v": None}, False),
    ],
)
def test_text(search, doc, expected):
    check(lambda: matches(doc, {"$text": search}), expected)


def test_text_search_text_of_a_failing_str():
    class Bad:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        match_doc({}, {"$text": Bad()})


class TestCompiledQuery:
    def test_sees_later_changes_of_its_filter(self):
        query = {"a": 1}
        predicate = compile_query(query)
        assert predicate({"a": 1})
        query["a"] = 2
        assert not predicate({"a": 1})
        query["b"] = {"$bogus": 1}
        with pytest.raises(ValueError, match=r"unknown query operator: \$bogus"):
            predicate({"a": 2})

    def test_call_surface(self):
        predicate = compile_query({"a": 1})
        assert repr(predicate) == "CompiledQuery(...)"
        assert repr(compile_query({"x": {"$gt": 2}})) == "CompiledQuery(...)"
        assert predicate(doc={"a": 1}) is True
        assert predicate({}) is False
        assert compile_query({})({}) is True
        for bad in ([1], "x", None):
            with pytest.raises(TypeError) as info:
                predicate(bad)
            assert str(info.value) == f"argument 'doc': {not_instance(bad, 'dict')}"
        with pytest.raises(TypeError):
            predicate({}, {})
        with pytest.raises(TypeError):
            predicate()
        with pytest.raises(TypeError):
            predicate(query={})

    def test_compile_needs_a_dict(self):
        with pytest.raises(TypeError) as info:
            compile_query([("a", 1)])
        assert str(info.value) == "argument 'query': 'list' object is not an instance of 'dict'"
        with pytest.raises(TypeError):
            type(compile_query({}))()

    def test_dict_subclasses(self):
        class Doc(dict):
            pass

        assert compile_query(Doc(a=1))(Doc(a=1))


def test_filter_changed_while_walked_raises():
    query = {}

    class Grows:
        def __eq__(self, other):
            query["z"] = 1
            return True

    query["a"] = Grows()
    query["b"] = 1
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        match_doc({"a": 1, "b": 1}, query)


def test_operator_document_changed_while_walked_raises():
    condition = {}

    class Grows:
        def __eq__(self, other):
            condition["$gt"] = 0
            return True

    condition["$eq"] = Grows()
    condition["$ne"] = 5
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        match_doc({"a": 1}, {"a": condition})


def test_comparison_errors_propagate_unchanged():
    class Boom:
        def __eq__(self, other):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        match_doc({"a": Boom()}, {"a": 1})


@pytest.mark.parametrize(
    "nest",
    [
        lambda f: {"$and": [f]},
        lambda f: {"$or": [f]},
        lambda f: {"$nor": [{"$nor": [f]}]},
        lambda f: {"a": {"$elemMatch": f}},
    ],
)
def test_deep_nesting_is_refused(nest):
    query = {"a": 1}
    for _ in range(100_000):
        query = nest(query)
    doc = {}
    doc["a"] = [doc]  # as deep as any filter
    with pytest.raises(RecursionError):
        match_doc(doc, query)


def test_deep_not_is_refused():
    cond = {"$eq": 1}
    for _ in range(100_000):
        cond = {"$not": cond}
    with pytest.raises(RecursionError):
        match_doc({"a": 1}, {"a": cond})


def test_self_referencing_filter_is_refused():
    query = {}
    query["$and"] = [query]
    with pytest.raises(RecursionError):
        match_doc({}, query)
    doc = {}
    doc["self"] = [doc]
    with pytest.raises(RecursionError):
        match_doc(doc, {"$text": {"$search": "x"}})


def test_nesting_limit_holds_when_the_interpreter_limit_is_raised():
    query = {"a": 1}
    for _ in range(50_000):
        query = {"$and": [query]}
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            match_doc({"a": 1}, query)
    finally:
        sys.setrecursionlimit(old)
