"""Group keys, accumulators, and the sort, skip, count and group stages over Python documents."""

import math
from decimal import Decimal

import pytest

import nimbat.aggregation.stages as package_stages
from nimbat._nimbat_core import bucket_stage, count_stage, group_stage, skip_stage, sort_stage
from typed import Raises, assert_same, check


def groups_of(values):
    """The _id values of group_stage over documents holding each value under 'k'."""
    return [g["_id"] for g in group_stage([{"k": v} for v in values], {"_id": "$k"})]


# Values that share a group key land in one group, keeping the first value as its _id.
@pytest.mark.parametrize(
    "values, expected_ids",
    [
        ([1, 1.0, True], [1, 1.0, True]),  # "i:1", "f:1", "b:true"
        ([0.0, -0.0, 0.0], [0.0, -0.0]),  # "f:0" and "f:-0"
        ([2**64, float(2**64), 2**64 + 1], [2**64]),  # beyond 64 bits: filed as a float
        ([10**21, 1e21], [10**21]),  # "f:1000000000000000000000"
        ([2**63 - 1, float(2**63 - 1)], [2**63 - 1, float(2**63 - 1)]),  # an int64 stays "i:"
        ([10**400, int("1" + "0" * 400)], [10**400]),  # beyond floats: JSON digits
        ([None, "__null__"], [None, "__null__"]),
        ([[1, 2], (1, 2)], [[1, 2]]),  # one JSON text
        ([{"b": 1, "a": 2}, {"a": 2, "b": 1}], [{"b": 1, "a": 2}, {"a": 2, "b": 1}]),
        ([2.5, Decimal("2.5")], [2.5]),  # float() takes a Decimal
        (["a", "b", "a"], ["a", "b"]),
    ],
)
def test_group_keys(values, expected_ids):
    assert_same(groups_of(values), expected_ids)


def test_every_nan_is_one_key():
    ids = groups_of([float("nan"), float("-nan"), math.inf, -math.inf, math.inf])
    assert len(ids) == 3 and math.isnan(ids[0]) and ids[1:] == [math.inf, -math.inf]


def test_a_value_json_cannot_write_fails_the_group():
    with pytest.raises(TypeError, match="not JSON serializable"):
        groups_of([b"bytes"])


DOCS = [{"x": 1}, {"x": 2.5}, {"x": "s"}, {"x": None}, {}]


@pytest.mark.parametrize(
    "accumulator, docs, expected",
    [
        ({"$sum": "$x"}, DOCS, 3.5),
        ({"$sum": "$x"}, [{"x": 1}, {"x": 2}], 3),
        ({"$sum": "$x"}, [], 0),
        ({"$sum": "$x"}, [{"x": True}, {"x": 2}], 3),
        ({"$sum": "$x"}, [{"x": 2**63 - 1}, {"x": 1}], 2**63),  # exact beyond 64 bits
        ({"$sum": "$x"}, [{"x": 2**64}, {"x": 1}], float(2**64 + 1)),  # a huge int counts as float
        ({"$sum": 1}, DOCS, 5),
        ({"$sum": True}, DOCS, 5),
        ({"$avg": "$x"}, [{"x": 1}, {"x": 2}], 1.5),
        ({"$avg": "$x"}, [{"x": "s"}], 0),
        ({"$avg": "$x"}, [{"x": 1}, {"x": 2}, {"x": "s"}, {}], 1.5),
        ({"$min": "$x"}, [{"x": None}, {"x": 3}, {"x": 1}], 1),
        ({"$min": "$x"}, [{"x": None}], None),
        ({"$max": "$x"}, [{"x": 2}, {"x": 2.0}], 2),  # ties keep the first
        ({"$max": "$x"}, [{"x": 1}, {"x": "s"}], Raises(TypeError)),
        ({"$first": "$x"}, [{}, {"x": 1}], None),
        ({"$last": "$x"}, [{"x": 1}, {"x": 2}], 2),
        ({"$last": "$x"}, [], None),
        ({"$push": "$x"}, [{"x": 1}, {}, {"x": 1}], [1, None, 1]),
        ({"$addToSet": "$x"}, [{"x": 1}, {"x": 1.0}, {"x": True}, {"x": 2}], [1, 2]),
        ({"$mergeObjects": "$x"}, [{"x": {"a": 1, "b": 1}}, {"x": 5}, {"x": {"a": 2}}], {"a": 2, "b": 1}),
        ({"$stdDevPop": "$x"}, [{"x": 2}, {"x": 4}], 1.0),
        ({"$stdDevSamp": "$x"}, [{"x": 2}], None),
        ({"$stdDevSamp": "$x"}, [{"x": 2}, {"x": 4}], math.sqrt(2)),
        ({"$stdDevPop": "$x"}, [{"x": "s"}], None),
        ({"$firstN": {"n": 2, "input": "$x"}}, [{"x": 1}, {"x": 2}, {"x": 3}], [1, 2]),
        ({"$firstN": {"n": -1, "input": "$x"}}, [{"x": 1}, {"x": 2}], [1]),
        ({"$firstN": {"n": 2.0, "input": "$x"}}, [{"x": 1}, {"x": 2}], [1]),
        ({"$lastN": {"n": 5, "input": "$x"}}, [{"x": 1}, {"x": 2}, {"x": 3}], [1, 2, 3]),
        ({"$lastN": {"n": 2, "input": "$x"}}, [{"x": 1}, {"x": 2}, {"x": 3}], [2, 3]),
        ({"$firstN": "$x"}, [{"x": 1}, {"x": 2}], [1]),
        ({"$bottomN": {"n": 2, "sortBy": {"s": 1}, "output": "$s"}}, [{"s": 3}, {"s": 1}, {"s": 2}], [3, 2]),
        ({"$topN": {"n": 2, "sortBy": {"s": 1}, "output": "$s"}}, [{"s": 3}, {"s": 1}, {"s": 2}], [1, 2]),
        ({"$top": {"sortBy": {"s": -1}, "output": "$s"}}, [{"s": 3}, {"s": 1}, {"s": 5}], 5),
        ({"$bottom": {"sortBy": {"s": -1}, "output": "$s"}}, [{"s": 3}, {"s": 1}, {"s": 5}], 1),
        ({"$top": "$s"}, [{"s": 3}, {"s": 1}], 3),  # no sortBy: input order
        ({"$top": {"output": "$s"}}, [], None),
        ({"$topN": {"n": 3, "output": "$s"}}, [], []),
        ({"$foo": 1}, DOCS, Raises(ValueError, "Unknown accumulator: $foo")),
        ({"$sum": 1, "$avg": "$x"}, DOCS, 5),  # only the first entry counts
        ({"$sum": {"$nope": 1}}, DOCS, Raises(ValueError, "Unsupported expression operator: $nope")),
    ],
)
def test_accumulators(accumulator, docs, expected):
    # One bucket holding every document (also none) runs the accumulator over all of them.
    spec = {"groupBy": 0, "boundaries": [0, 1], "output": {"v": accumulator}}
    check(lambda: bucket_stage(docs, spec)[0]["v"], expected)


def test_empty_accumulator_is_refused():
    check(lambda: group_stage([{"k": 1}], {"_id": "$k", "bad": {}}), Raises(ValueError, "empty accumulator"))


@pytest.mark.parametrize(
    "docs, spec, expected",
    [
        ([{"k": "a"}, {"k": "b"}, {"k": "a"}], {"_id": "$k", "n": {"$sum": 1}},
         [{"_id": "a", "n": 2}, {"_id": "b", "n": 1}]),
        ([{"x": 1}, {"x": 2}], {"_id": None, "total": {"$sum": "$x"}}, [{"_id": None, "total": 3}]),
        ([], {"_id": None, "total": {"$sum": "$x"}}, []),
        ([{"k": 1}], {"_id": "$k", "extra": 5, "_id2": {"$sum": 1}}, [{"_id": 1, "_id2": 1}]),
        ([{"k": 1}], {"n": {"$sum": 1}}, Raises(ValueError, "$group requires '_id'")),
        ([{"k": 1}], {"_id": "$k", 1: {"$sum": 1}}, Raises(TypeError, "'int' object is not an instance of 'str'")),
        ([{"a": {"b": 1}}], {"_id": {"x": "$a.b"}}, [{"_id": {"x": 1}}]),
        # a misspelt accumulator is refused, not a silent None
        ([{"k": 1}], {"_id": "$k", "s": {"$summ": 1}}, Raises(ValueError, "Unknown accumulator: $summ")),
        ([], {"_id": "$k", "s": {"$summ": 1}}, []),  # no group, no accumulator run
    ],
)
def test_group_stage(docs, spec, expected):
    check(lambda: group_stage(docs, spec), expected)


def test_group_ids_are_the_first_documents_values():
    first, second = {"v": [1]}, {"v": [1]}
    [group] = group_stage([{"k": first}, {"k": second}], {"_id": "$k", "all": {"$push": "$k"}})
    assert group["_id"] is first and group["all"][1] is second


def test_sort_orders_by_keys_with_missing_values_first_ascending_and_last_descending():
    docs = [
        {"i": 0, "a": 2, "b": 1},
        {"i": 1, "b": 5},
        {"i": 2, "a": 1},
        {"i": 3, "a": 1, "b": 2},
        {"i": 4, "a": None, "b": 1},
        {"i": 5, "a": 1, "b": 2},
        {"i": 6, "a": 1},
    ]
    out = sort_stage(docs, {"a": 1, "b": -1})
    # Missing/None 'a' first (input order among themselves since b only orders within a ties);
    # within a == 1, b descending with missing b last; equal documents keep input order.
    assert [d["i"] for d in out] == [1, 4, 3, 5, 2, 6, 0]
    assert all(any(o is d for d in docs) for o in out)  # the same objects
    assert [d["i"] for d in sort_stage(docs, {"a": -1})] == [0, 2, 3, 5, 6, 1, 4]
    assert [d["i"] for d in sort_stage(docs, {"a": 0})] == [1, 4, 2, 3, 5, 6, 0]  # 0 ascends
    empty = sort_stage(docs, {})
    assert empty == docs and empty is not docs


@pytest.mark.parametrize(
    "spec, error",
    [
        ({"a": 1}, Raises(TypeError)),  # 1 against 'x'
        ({1: 1}, Raises(TypeError, "'int' object is not an instance of 'str'")),
        ({"a": "up"}, Raises(TypeError)),
        ({"a": 2**31}, Raises(OverflowError)),
    ],
)
def test_sort_errors(spec, error):
    check(lambda: sort_stage([{"a": 1}, {"a": "x"}], spec), error)


def test_sort_and_group_with_disk_use_go_to_the_package(monkeypatch):
    calls = []

    def fake(name, result):
        def stage(docs, spec, **kwargs):
            calls.append((name, docs, spec, kwargs))
            return result

        return stage

    monkeypatch.setattr(package_stages, "_py_sort_stage", fake("sort", ["sorted"]))
    monkeypatch.setattr(package_stages, "_py_group_stage", fake("group", ["grouped"]))
    docs = [{"k": 1}]
    assert sort_stage(docs, {"k": 1}, allow_disk_use=True) == ["sorted"]
    # No "_id" check on this path: the package decides.
    assert group_stage(docs, {"n": {"$sum": 1}}, allow_disk_use=True) == ["grouped"]
    assert calls == [
        ("sort", docs, {"k": 1}, {"allow_disk_use": True}),
        ("group", docs, {"n": {"$sum": 1}}, {"allow_disk_use": True}),
    ]
    assert calls[0][1] is docs
    monkeypatch.setattr(package_stages, "_py_sort_stage", fake("sort", ("not", "a list")))
    check(lambda: sort_stage(docs, {}, allow_disk_use=True),
          Raises(TypeError, "'tuple' object is not an instance of 'list'"))


def test_package_stand_ins_give_the_in_memory_result():
    docs = [{"k": "b", "v": 1}, {"k": "a", "v": 2}, {"k": "b", "v": 3}]
    spec = {"_id": "$k", "s": {"$sum": "$v"}}
    assert group_stage(docs, spec, allow_disk_use=True) == group_stage(docs, spec)
    assert sort_stage(docs, {"k": 1}, allow_disk_use=True) == sort_stage(docs, {"k": 1})


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda d: skip_stage(d, 0), [1, 2, 3]),
        (lambda d: skip_stage(d, 2), [3]),
        (lambda d: skip_stage(d, 10), []),
        (lambda d: skip_stage(d, -1), Raises(OverflowError)),
        (lambda d: skip_stage(d, 1.0), Raises(TypeError)),
        (lambda d: count_stage(d, "n"), [{"n": 3}]),
        (lambda d: count_stage([], "n"), [{"n": 0}]),
        (lambda d: count_stage(d, 5), Raises(TypeError, "argument 'spec': 'int' object is not an instance of 'str'")),
        (lambda d: sort_stage(d, {}, allow_disk_use=1), Raises(TypeError)),
        (lambda d: group_stage((1,), {"_id": None}), Raises(TypeError, "argument 'docs': 'tuple' object is not an instance of 'list'")),
        (lambda d: group_stage(d, [], allow_disk_use=False), Raises(TypeError, "argument 'spec': 'list' object is not an instance of 'dict'")),
    ],
)
def test_skip_count_and_argument_checks(call, expected):
    docs = [{"i": 1}, {"i": 2}, {"i": 3}]
    if isinstance(expected, Raises):
        check(lambda: call(docs), expected)
        return
    result = call(docs)
    if result and "i" in result[0]:
        assert [d["i"] for d in result] == expected
        assert all(any(r is d for d in docs) for r in result)
    else:
        assert_same(result, expected)
