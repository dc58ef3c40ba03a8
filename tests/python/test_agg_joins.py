"""The join stages over Python documents: $lookup, $graphLookup, $facet and pipeline $lookup."""

import pytest

import nimbat.aggregation.joins as package_joins
from nimbat._nimbat_core import (
    facet_stage,
    graph_lookup_stage,
    lookup_stage,
    pipeline_lookup_stage,
)
from typed import Raises, check


class Collection:
    """A package-style collection object that records how the stages use it."""

    def __init__(self, docs, indexes=()):
        self.docs = docs
        self.indexes = list(indexes)
        self.calls = []

    def get_all(self):
        self.calls.append("get_all")
        return self.docs

    def find(self, query):
        self.calls.append(("find", dict(query)))
        (field, value), = query.items() if query else ((None, None),)
        if field is None:
            return iter(self.docs)
        return (d for d in self.docs if d.get(field) == value)

    def list_indexes(self):
        return self.indexes


class FindOnly:
    def __init__(self, docs):
        self.docs = docs

    def find(self, query):
        assert query == {}
        return iter(self.docs)


def getter(**collections):
    return lambda name: collections[name]


LOOKUP = {"from": "f", "localField": "k", "foreignField": "k", "as": "joined"}


def test_lookup_map_path_matches_by_group_key():
    a, missing, one_float = {"k": "a"}, {"x": 1}, {"k": 1.0}
    foreign = Collection([a, missing, one_float])
    out = lookup_stage([{"k": "a"}, {"k": None}, {"k": 1}, {}], LOOKUP, getter(f=foreign))
    assert [o["joined"] for o in out] == [[a], [missing], [], [missing]]
    assert out[0]["joined"][0] is a  # the collection's own objects
    assert foreign.calls == ["get_all"]  # read once


def test_lookup_index_path_asks_find_per_document():
    one_float = {"k": 1.0}
    foreign = Collection([one_float, {"x": 1}], indexes=[{"keys": [("k", 1)]}])
    docs = [{"k": 1}, {"z": 1}, {"k": [1]}]
    out = lookup_stage(docs, LOOKUP, getter(f=foreign))
    # find decides what matches (1 == 1.0 in Python); a missing local value asks nothing.
    assert [o["joined"] for o in out] == [[one_float], [], []]
    assert foreign.calls == [("find", {"k": 1}), ("find", {"k": [1]})]


@pytest.mark.parametrize(
    "indexes, indexed",
    [
        ([{"keys": [("k", 1)]}], True),
        ([{"keys": [("k.x", 1)]}], False),
        ([{"keys": [("j", 1), ("k", 1)]}], False),  # k only as second key
        ([{"keys": []}, {"keys": "k"}, "k", {"keys": [["k", 1]]}], False),
        ([{"name": "k"}, {"keys": [("k", -1)]}], True),
    ],
)
def test_which_index_descriptions_count(indexes, indexed):
    foreign = Collection([{"k": 1}], indexes=indexes)
    lookup_stage([{"k": 1}], LOOKUP, getter(f=foreign))
    assert (foreign.calls != ["get_all"]) == indexed


def test_list_indexes_that_fail_mean_no_index():
    class Broken(Collection):
        def list_indexes(self):
            raise RuntimeError("no")

    foreign = Broken([{"k": 1}])
    assert lookup_stage([{"k": 1}], LOOKUP, getter(f=foreign))[0]["joined"] == [{"k": 1}]
    bad_key = Collection([], indexes=[{"keys": [(5, 1)]}])
    check(lambda: lookup_stage([{"k": 1}], LOOKUP, getter(f=bad_key)),
          Raises(TypeError, "'int' object is not an instance of 'str'"))


def test_lookup_without_a_collection():
    def raising(name):
        raise KeyError(name)

    docs = [{"k": 1, "sub": {"a": 1}}]
    for get in (None, raising):
        out = lookup_stage(docs, {**LOOKUP, "as": "j.items"}, get)
        assert out == [{"k": 1, "sub": {"a": 1}, "j": {"items": []}}]
        assert out[0]["sub"] is not docs[0]["sub"]
    assert docs == [{"k": 1, "sub": {"a": 1}}]
    check(lambda: lookup_stage(docs, LOOKUP, lambda name: None), Raises(AttributeError))
    # Without get_all the collection is read with find({}).
    assert lookup_stage(docs, LOOKUP, getter(f=FindOnly([{"k": 1}])))[0]["joined"] == [{"k": 1}]


@pytest.mark.parametrize(
    "spec, error",
    [
        ({"from": 5, "localField": "k", "foreignField": "k"}, "$lookup missing required fields: from, as"),
        ({"as": "x"}, "$lookup missing required fields: from, localField, foreignField"),
    ],
)
def test_lookup_spec_errors(spec, error):
    check(lambda: lookup_stage([], spec, None), Raises(ValueError, error))


def test_lookup_needs_its_getter_argument():
    with pytest.raises(TypeError):
        lookup_stage([], LOOKUP)
    with pytest.raises(TypeError):
        graph_lookup_stage([], {})


CHAIN = [{"name": "a", "next": "b"}, {"name": "b", "next": "c", "ok": False}, {"name": "c", "next": None}]
GRAPH = {"from": "g", "startWith": "$start", "connectFromField": "next", "connectToField": "name",
         "as": "path", "depthField": "d"}


@pytest.mark.parametrize(
    "foreign, start, extra, expected",
    [
        (CHAIN, "a", {}, [("a", 0), ("b", 1), ("c", 2)]),
        (CHAIN, "a", {"maxDepth": 1}, [("a", 0), ("b", 1)]),
        (CHAIN, "a", {"maxDepth": 0}, [("a", 0)]),
        (CHAIN, "a", {"maxDepth": -1}, [("a", 0), ("b", 1), ("c", 2)]),
        (CHAIN, "a", {"maxDepth": "x"}, [("a", 0), ("b", 1), ("c", 2)]),
        ([{"name": "a", "next": "b"}, {"name": "b", "next": "a"}], "a", {}, [("a", 0), ("b", 1)]),
        (CHAIN, ["a", "b", "a"], {}, [("a", 0), ("b", 0), ("c", 1)]),
        ([{"name": "a", "next": ["b", "c"]}, {"name": "b"}, {"name": "c"}], "a", {}, [("a", 0), ("b", 1), ("c", 1)]),
        (CHAIN, "a", {"restrictSearchWithMatch": {"ok": {"$ne": False}}}, [("a", 0)]),
        (CHAIN, "a", {"restrictSearchWithMatch": {}}, [("a", 0), ("b", 1), ("c", 2)]),
        (CHAIN, "a", {"restrictSearchWithMatch": 5}, [("a", 0), ("b", 1), ("c", 2)]),
        (CHAIN, 1, {}, []),
        (CHAIN + [{"next": "c"}], None, {}, [(None, 0), ("c", 1)]),  # None finds missing fields
    ],
)
def test_graph_lookup(foreign, start, extra, expected):
    out = graph_lookup_stage([{"start": start}], {**GRAPH, **extra}, getter(g=Collection(foreign)))
    assert [(f.get("name"), f["d"]) for f in out[0]["path"]] == expected


def test_graph_lookup_copies_and_leaves_the_inputs():
    foreign = [dict(d) for d in CHAIN]
    docs = [{"start": "a"}]
    out = graph_lookup_stage(docs, {**GRAPH, "depthField": 5, "as": "p.q"}, getter(g=Collection(foreign)))
    assert out[0]["p"]["q"] == CHAIN and out[0]["p"]["q"][0] is not foreign[0]
    assert foreign == CHAIN and docs == [{"start": "a"}]
    assert graph_lookup_stage(docs, GRAPH, None) == [{"start": "a", "path": []}]


@pytest.mark.parametrize(
    "missing",
    ["from", "startWith", "connectFromField", "connectToField", "as"],
)
def test_graph_lookup_missing_keys(missing):
    spec = {k: v for k, v in GRAPH.items() if k != missing}
    check(lambda: graph_lookup_stage([], spec, None), Raises(ValueError, f"$graphLookup missing '{missing}'"))


def test_graph_lookup_type_errors():
    check(lambda: graph_lookup_stage([], {**GRAPH, "from": 5}, None),
          Raises(TypeError, "'int' object is not an instance of 'str'"))
    restricted = {**GRAPH, "restrictSearchWithMatch": {"ok": True}}
    check(lambda: graph_lookup_stage([{"start": None}], {**restricted, "connectToField": "x"},
                                     getter(g=Collection([5]))),
          Raises(TypeError, "'int' object is not an instance of 'dict'"))


def test_facet_runs_each_pipeline_over_copies():
    docs = [{"a": 1}, {"a": 2}]
    [out] = facet_stage(docs, {"all": [], "first": [{"$limit": 1}], "n": [{"$count": "n"}]})
    assert out == {"all": docs, "first": [{"a": 1}], "n": [{"n": 2}]}
    assert out["all"][0] is not docs[0]
    assert facet_stage(docs, {}) == [{}]
    check(lambda: facet_stage(docs, {"a": {"$limit": 1}}), Raises(TypeError, "'dict' object is not an instance of 'list'"))
    check(lambda: facet_stage(docs, {}, max_pipeline_docs=-1), Raises(OverflowError))
    check(lambda: facet_stage(docs, {}, max_pipeline_docs="x"), Raises(TypeError))
    assert facet_stage(docs, {"all": []}, max_pipeline_docs=1) == [{"all": docs}]


def test_facet_refuses_write_stages():
    check(lambda: facet_stage([{"a": 1}], {"w": [{"$out": "target"}]}),
          Raises(ValueError, "$out needs a collection handle (db_handle) to write its results"))


def test_pipeline_lookup_binds_let_values_per_document(monkeypatch):
    calls = []
    real_bind = package_joins._bind_pipeline_vars

    def recording(pipeline, variables):
        calls.append(dict(variables))
        return real_bind(pipeline, variables)

    monkeypatch.setattr(package_joins, "_bind_pipeline_vars", recording)
    foreign = Collection([{"_id": 1, "x": 1}, {"_id": 2, "x": 2}])
    spec = {"from": "f", "as": "out.items", "let": {"v": "$x"},
            "pipeline": [{"$match": {"$expr": {"$eq": ["$x", "$$v"]}}}, {"$project": {"_id": 1, "v": "$$v"}}]}
    out = pipeline_lookup_stage([{"x": 1}, {"x": 2}], spec, getter(f=foreign))
    assert calls == [{"v": 1}, {"v": 2}]
    assert out == [{"x": 1, "out": {"items": [{"_id": 1, "v": 1}]}},
                   {"x": 2, "out": {"items": [{"_id": 2, "v": 2}]}}]
    assert foreign.calls == ["get_all", "get_all"]  # read afresh per document


def test_pipeline_lookup_binds_values_as_literals():
    # A bound text that looks like a path or an operator stays a text.
    foreign = Collection([{"_id": 1, "y": "from the foreign document"}])
    spec = {"from": "f", "as": "o", "let": {"v": "$s", "w": "$d"},
            "pipeline": [{"$project": {"_id": 0, "v": "$$v", "w": "$$w"}}]}
    out = pipeline_lookup_stage([{"s": "$y", "d": {"$add": [1, 2]}}], spec, getter(f=foreign))
    assert out[0]["o"] == [{"v": "$y", "w": {"$add": [1, 2]}}]


def test_pipeline_lookup_defaults_and_errors(monkeypatch):
    calls = []
    monkeypatch.setattr(package_joins, "_bind_pipeline_vars", lambda p, v: calls.append(v) or list(p))
    foreign = Collection([{"_id": "abc", "n": 1}])
    out = pipeline_lookup_stage([{}, {}], {"from": "f", "as": "o", "let": 5}, getter(f=foreign))
    assert calls == [{}, {}] and out == [{"o": [{"_id": "abc", "n": 1}]}] * 2
    for get in (None, lambda name: 1 / 0):
        check(lambda: pipeline_lookup_stage([], {"from": "f", "as": "o"}, get),
              Raises(ValueError, "$lookup with pipeline requires a collection getter"))
    check(lambda: pipeline_lookup_stage([], {"as": "o"}), Raises(ValueError, "$lookup with pipeline requires 'from'"))
    check(lambda: pipeline_lookup_stage([], {"from": "f"}), Raises(ValueError, "$lookup with pipeline requires 'as'"))
    check(lambda: pipeline_lookup_stage([{}], {"from": "f", "as": "o"}, lambda name: None), Raises(AttributeError))
    check(lambda: pipeline_lookup_stage([{}], {"from": "f", "as": "o", "let": {1: "$x"}}, getter(f=foreign)),
          Raises(TypeError, "'int' object is not an instance of 'str'"))
    monkeypatch.setattr(package_joins, "_bind_pipeline_vars", lambda p, v: (1, 2))
    check(lambda: pipeline_lookup_stage([{}], {"from": "f", "as": "o"}, getter(f=foreign)),
          Raises(TypeError, "'tuple' object is not an instance of 'list'"))
