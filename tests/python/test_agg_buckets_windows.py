"""$bucket, $bucketAuto, $sortByCount and $setWindowFields over Python documents."""

import pytest

from nimbat._nimbat_core import (
    bucket_auto_stage,
    bucket_stage,
    set_window_fields_stage,
    sort_by_count_stage,
)
from typed import Raises, check


def values(name, *items):
    return [{name: v} for v in items]


@pytest.mark.parametrize(
    "docs, spec, expected",
    [
        (values("p", 5, 10, 25), {"groupBy": "$p", "boundaries": [0, 10, 20], "default": "other"},
         [{"_id": 0, "count": 1}, {"_id": 10, "count": 1}, {"_id": "other", "count": 1}]),
        (values("p", 5, 10, 25), {"groupBy": "$p", "boundaries": [0, 10, 20]},
         [{"_id": 0, "count": 1}, {"_id": 10, "count": 1}]),
        (values("p", 1, 2), {"groupBy": "$p", "boundaries": [0, 10, 20]},
         [{"_id": 0, "count": 2}, {"_id": 10, "count": 0}]),
        (values("p", 1, 2), {"groupBy": "$p", "boundaries": [0, 10], "default": None},
         [{"_id": 0, "count": 2}, {"_id": None, "count": 0}]),
        (values("p", 1, 12, 3), {"groupBy": "$p", "boundaries": [0, 10, 20], "output": {"vals": {"$push": "$p"}}},
         [{"_id": 0, "vals": [1, 3]}, {"_id": 10, "vals": [12]}]),
        (values("p", 5), {"groupBy": "$p", "boundaries": [10, 0, 20]}, [{"_id": 10, "count": 0}, {"_id": 0, "count": 1}]),
        (values("p", 1), {"groupBy": "$p", "boundaries": [0, 10], "output": 5},
         Raises(TypeError, "'int' object is not an instance of 'dict'")),
        (values("p", 1), {"groupBy": "$p", "boundaries": [0, 10], "output": {"v": 5}},
         Raises(TypeError, "'int' object is not an instance of 'dict'")),
        ([{}], {"groupBy": "$p", "boundaries": [0, 10], "default": "x"}, Raises(TypeError)),  # None >= 0
        (values("p", "a"), {"groupBy": "$p", "boundaries": [0, 10]}, Raises(TypeError)),
        ([], {"groupBy": "$p", "boundaries": [5]}, Raises(ValueError, "$bucket requires at least 2 boundaries")),
        ([], {"groupBy": "$p"}, Raises(ValueError, "$bucket requires 'boundaries'")),
        ([], {"boundaries": [0, 1]}, Raises(ValueError, "$bucket requires 'groupBy'")),
        ([], {"groupBy": "$p", "boundaries": (0, 1)}, Raises(TypeError, "'tuple' object is not an instance of 'list'")),
    ],
)
def test_bucket(docs, spec, expected):
    check(lambda: bucket_stage(docs, spec), expected)


def auto_ids(result):
    return [(b["_id"]["min"], b["_id"]["max"], b["count"]) for b in result]


@pytest.mark.parametrize(
    "items, spec, expected",
    [
        ([7, 3, 9, 1, 5, 2, 8, 4, 10, 6], {"buckets": 3}, [(1, 4, 4), (5, 8, 4), (9, 10, 2)]),
        (list(range(10)), {}, [(0, 1, 2), (2, 3, 2), (4, 5, 2), (6, 7, 2), (8, 9, 2)]),
        (list(range(10)), {"buckets": -1}, [(0, 1, 2), (2, 3, 2), (4, 5, 2), (6, 7, 2), (8, 9, 2)]),
        (list(range(10)), {"buckets": "x"}, [(0, 1, 2), (2, 3, 2), (4, 5, 2), (6, 7, 2), (8, 9, 2)]),
        (list(range(4)), {"buckets": 0}, [(0, 3, 4)]),
        ([None, 3, 1], {"buckets": 3}, [(None, None, 1), (1, 1, 1), (3, 3, 1)]),
        ([1, 1, 1, 1], {"buckets": 2}, [(1, 1, 2), (1, 1, 2)]),
        ([1, 2], {"buckets": 5}, [(1, 1, 1), (2, 2, 1)]),  # fewer runs than buckets
        ([], {"output": 5}, []),
    ],
)
def test_bucket_auto(items, spec, expected):
    assert auto_ids(bucket_auto_stage(values("v", *items), {"groupBy": "$v", **spec})) == expected


def test_bucket_auto_outputs_and_unorderable_values():
    docs = [{"v": 2, "w": "b"}, {"v": 1, "w": "a"}, {"v": 3, "w": "c"}]
    out = bucket_auto_stage(docs, {"groupBy": "$v", "buckets": 2, "output": {"ws": {"$push": "$w"}, "count": {"$sum": 10}}})
    assert out == [{"_id": {"min": 1, "max": 2}, "count": 20, "ws": ["a", "b"]},
                   {"_id": {"min": 3, "max": 3}, "count": 10, "ws": ["c"]}]
    assert list(out[0]) == ["_id", "count", "ws"]  # an output "count" replaces it in place
    # Texts mixed with numbers cannot be ordered: the sort still finishes, None first.
    mixed = bucket_auto_stage(values("v", "x", 2, None, "a", 1, None), {"groupBy": "$v", "buckets": 1})
    assert mixed[0]["count"] == 6 and mixed[0]["_id"]["min"] is None
    check(lambda: bucket_auto_stage([], {}), Raises(ValueError, "$bucketAuto requires 'groupBy'"))


def test_bucket_auto_survives_an_inconsistent_comparison():
    import random

    class Erratic:
        def __lt__(self, other):
            return random.random() < 0.5

    out = bucket_auto_stage([{"v": Erratic()} for _ in range(200)], {"groupBy": "$v", "buckets": 3})
    assert sum(b["count"] for b in out) == 200


@pytest.mark.parametrize(
    "items, expected",
    [
        (["a", "b", "a"], [{"_id": "a", "count": 2}, {"_id": "b", "count": 1}]),
        (["b", "a"], [{"_id": "b", "count": 1}, {"_id": "a", "count": 1}]),
        ([1, 1.0, True, 1], [{"_id": 1, "count": 2}, {"_id": 1.0, "count": 1}, {"_id": True, "count": 1}]),
        ([None, None], [{"_id": None, "count": 2}]),
    ],
)
def test_sort_by_count(items, expected):
    check(lambda: sort_by_count_stage(values("t", *items), "$t"), expected)


def window(lower, upper):
    return {"s": {"$sum": "$v", "window": {"documents": [lower, upper]}}}


@pytest.mark.parametrize(
    "output, expected",
    [
        (window(-1, 0), [1, 3, 5]),
        (window(0, 1), [3, 5, 3]),
        (window(-1, 1), [3, 6, 5]),
        (window(1, 1), [2, 3, 0]),  # at the partition end the window is empty
        (window(2, 3), [3, 0, 0]),
        (window(1, -1), [0, 0, 0]),  # lower above upper: empty
        (window(-(2**63), 2**63 - 1), [6, 6, 6]),  # sums with the position saturate
        (window("unbounded", "current"), [1, 3, 6]),  # a running total
        (window("current", "current"), [1, 2, 3]),
        (window("unbounded", "unbounded"), [6, 6, 6]),
        (window(0, "unbounded"), [6, 5, 3]),
        (window(2**64, 0), [1, 3, 6]),  # beyond 64 bits: open
        ({"s": {"$sum": "$v", "window": {"documents": [0, 1, 2]}}}, [6, 6, 6]),
        ({"s": {"$sum": "$v"}}, [6, 6, 6]),
        ({"s": {"$push": "$v", "window": {"documents": [1, 1]}}}, [[2], [3], []]),
        ({"s": {"window": {"documents": [0, 0]}, "$sum": "$v"}}, [None, None, None]),
        ({"s": {"$shift": {"output": "$v", "by": 1}}}, [None, None, None]),
    ],
)
def test_window_sums(output, expected):
    docs = values("v", 3, 1, 2)
    out = set_window_fields_stage(docs, {"sortBy": {"v": 1}, "output": output})
    assert [d["s"] for d in out] == expected
    assert [d["v"] for d in out] == [1, 2, 3]


@pytest.mark.parametrize(
    "output, expected",
    [
        ({"s": {}}, Raises(ValueError, "empty window spec")),
        ({"s": 5}, [{"v": 1}]),
        ({"s": {"$window": 1}}, [{"v": 1}]),
        ({1: {"$sum": 1}}, Raises(TypeError, "'int' object is not an instance of 'str'")),
        ({"s": {1: 1}}, Raises(TypeError, "'int' object is not an instance of 'str'")),
        ({"s": {"$sum": 1, "window": 5}}, Raises(TypeError, "'int' object is not an instance of 'dict'")),
        ({"s": {"$sum": 1, "window": {"documents": (0, 1)}}},
         Raises(TypeError, "'tuple' object is not an instance of 'list'")),
        ({"s": {"$sum": 1, "window": {"range": [-1, 0]}}},
         Raises(ValueError, '$setWindowFields: this stage computes "documents" windows only, not "range"')),
        ({"a.b": {"$sum": "$v"}, "a.c": {"$max": "$v"}}, [{"v": 1, "a": {"b": 1, "c": 1}}]),
        (5, Raises(TypeError, "'int' object is not an instance of 'dict'")),
    ],
)
def test_window_field_definitions(output, expected):
    check(lambda: set_window_fields_stage([{"v": 1}], {"output": output}), expected)


def test_windows_partition_and_read_the_inputs():
    docs = [{"p": "a", "v": 1}, {"p": "b", "v": 10}, {"p": "a", "v": 2}]
    out = set_window_fields_stage(docs, {"partitionBy": "$p", "output": {"s": {"$sum": "$v"}, "n": {"$push": "$s"}}})
    assert out == [{"p": "a", "v": 1, "s": 3, "n": [None, None]},
                   {"p": "a", "v": 2, "s": 3, "n": [None, None]},
                   {"p": "b", "v": 10, "s": 10, "n": [None]}]
    assert docs == [{"p": "a", "v": 1}, {"p": "b", "v": 10}, {"p": "a", "v": 2}]
    plain = set_window_fields_stage(docs, {})
    assert plain == docs and all(o is not d for o, d in zip(plain, docs))
    one = set_window_fields_stage(docs, {"partitionBy": None, "output": {"n": {"$sum": 1}}})
    assert [d["n"] for d in one] == [3, 3, 3]
