"""No stage function changes its input list or the documents in it, whether it succeeds or fails.

Every stage that writes (add_fields, unset, unwind, windows, joins ...) must write into copies;
the joins' foreign collection here is the input list itself, so it must stay unchanged too.
"""

import copy

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import nimbat._nimbat_core as core
from typed import assert_same

KEYS = ["_id", "a", "b", "c"]

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-5, max_value=5),
    st.floats(allow_nan=False, width=32),
    st.sampled_from(["", "x", "$a", "$$ROOT"]),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.dictionaries(st.sampled_from(KEYS), inner, max_size=3),
    ),
    max_leaves=8,
)
documents = st.lists(st.dictionaries(st.sampled_from(KEYS), values, max_size=4), max_size=5)


class Foreign:
    def __init__(self, docs):
        self.docs = docs

    def get_all(self):
        return self.docs

    def find(self, query):
        return [d for d in self.docs if all(d.get(k) == v for k, v in query.items())]

    def list_indexes(self):
        return [{"keys": [("b", 1)]}]


def getter(docs):
    return lambda name: Foreign(docs)


CASES = {
    "group_stage": lambda d: core.group_stage(d, {
        "_id": "$a", "n": {"$sum": 1}, "p": {"$push": "$b"}, "m": {"$max": "$b"},
        "s": {"$addToSet": "$b"}, "o": {"$mergeObjects": "$c"},
        "t": {"$topN": {"n": 2, "sortBy": {"b": 1}, "output": "$$ROOT"}}}),
    "sort_stage": lambda d: core.sort_stage(d, {"a": 1, "b.c": -1}),
    "skip_stage": lambda d: core.skip_stage(d, 1),
    "count_stage": lambda d: core.count_stage(d, "n"),
    "limit_stage": lambda d: core.limit_stage(d, 2),
    "match_stage": lambda d: core.match_stage(d, {"$or": [{"a": {"$gt": 0}}, {"b": None}]}),
    "sample_stage": lambda d: core.sample_stage(d, {"size": 2}),
    "redact_stage": lambda d: core.redact_stage(d, {"$cond": [{"$eq": ["$a", 1]}, "$$PRUNE", "$$DESCEND"]}),
    "unset_stage": lambda d: core.unset_stage(d, ["a.b", "c"]),
    "project_stage": lambda d: core.project_stage(d, {"a": 0}),
    "project_stage inclusion": lambda d: core.project_stage(d, {"a": 1, "x": "$b", "r": "$$ROOT"}),
    "add_fields_stage": lambda d: core.add_fields_stage(d, {"a.z": "$b", "c": "$$ROOT"}),
    "replace_root_stage": lambda d: core.replace_root_stage(d, {"newRoot": {"x": "$a", "r": "$$ROOT"}}),
    "unwind_stage": lambda d: core.unwind_stage(d, {"path": "$a", "preserveNullAndEmptyArrays": True}),
    "unwind_stage nested": lambda d: core.unwind_stage(d, "a.b"),
    "sort_by_count_stage": lambda d: core.sort_by_count_stage(d, "$a"),
    "bucket_stage": lambda d: core.bucket_stage(d, {
        "groupBy": "$a", "boundaries": [-10, 0, 10], "default": "o", "output": {"p": {"$push": "$$ROOT"}}}),
    "bucket_auto_stage": lambda d: core.bucket_auto_stage(d, {
        "groupBy": "$a", "buckets": 2, "output": {"l": {"$last": "$$ROOT"}}}),
    "set_window_fields_stage": lambda d: core.set_window_fields_stage(d, {
        "partitionBy": "$c", "sortBy": {"b": 1},
        "output": {"s": {"$push": "$$ROOT", "window": {"documents": [-1, 1]}}, "a.b": {"$sum": 1}}}),
    "aggregate_pipeline": lambda d: core.aggregate_pipeline(d, [{"$addFields": {"z": 1}}, {"$unwind": "$a"}]),
    "lookup_stage": lambda d: core.lookup_stage(d, {
        "from": "f", "localField": "a", "foreignField": "a", "as": "a.j"}, getter(d)),
    "lookup_stage index path": lambda d: core.lookup_stage(d, {
        "from": "f", "localField": "a", "foreignField": "b", "as": "j"}, getter(d)),
    "graph_lookup_stage": lambda d: core.graph_lookup_stage(d, {
        "from": "f", "startWith": "$a", "connectFromField": "b", "connectToField": "a", "as": "p",
        "depthField": "_id", "restrictSearchWithMatch": {"c": {"$ne": 1}}}, getter(d)),
    "facet_stage": lambda d: core.facet_stage(d, {"x": [{"$limit": 1}], "y": [{"$set": {"a": 1}}]}),
    "pipeline_lookup_stage": lambda d: core.pipeline_lookup_stage(d, {
        "from": "f", "as": "o", "let": {"v": "$a"}, "pipeline": [{"$set": {"q": "$$v"}}]}, getter(d)),
}


def test_every_stage_function_is_covered():
    functions = {n for n in core.__all__ if n.endswith("_stage")} | {"aggregate_pipeline"}
    assert {case.split()[0] for case in CASES} == functions


@pytest.mark.parametrize("name", sorted(CASES))
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(docs=documents)
def test_inputs_unchanged(name, docs):
    before = copy.deepcopy(docs)
    items = list(docs)
    inner = [list(d.values()) for d in docs]
    try:
        CASES[name](docs)
    except (TypeError, ValueError, OverflowError, RuntimeError, AttributeError):
        pass
    assert len(docs) == len(items) and all(d is i for d, i in zip(docs, items))
    assert all(list(d.values()) == v for d, v in zip(docs, inner))
    assert_same(docs, before)
