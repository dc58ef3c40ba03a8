"""The filtering and shaping stages, the redact walk and $unwind over Python documents."""

import random

import pytest

from nimbat._nimbat_core import (
    add_fields_stage,
    bucket_auto_stage,
    bucket_stage,
    group_stage,
    limit_stage,
    match_stage,
    project_stage,
    redact_stage,
    replace_root_stage,
    sample_stage,
    unset_stage,
    unwind_stage,
)
from typed import Raises, assert_same, check

DOC = {"_id": 1, "a": 2, "b": 3}


@pytest.mark.parametrize(
    "spec, expected",
    [
        ({"a": 0}, {"_id": 1, "b": 3}),
        ({"a": False}, {"_id": 1, "b": 3}),
        ({"a": 1}, {"a": 2}),  # no _id unless asked for
        ({"_id": 0}, {}),  # inclusion mode with nothing included
        ({"_id": 1, "a": 1}, {"_id": 1, "a": 2}),
        ({"a": 5}, {"a": 2}),
        ({"a": True}, {"a": 2}),
        ({"a": 0, "b": 1}, {"b": 3}),  # mixed: inclusion mode
        ({"t": "$a"}, {"t": 2}),
        ({"t": {"$add": ["$a", "$b"]}}, {"t": 5}),
        ({"t": 2.0}, {"t": 2.0}),  # a float is an expression (a literal)
        ({"t": 2**64}, {"t": 2**64}),  # so is an integer beyond 64 bits
        ({"c": 1}, {"c": None}),
        ({"b": 1, "a": 1}, {"b": 3, "a": 2}),  # projection order
        ({"_id": 0, "a": 0}, {"b": 3}),
        ({}, {}),
        ({1: 1}, Raises(TypeError, "'int' object is not an instance of 'str'")),
    ],
)
def test_project(spec, expected):
    check(lambda: project_stage([DOC], spec)[0], expected)


def test_project_dotted_keys_are_whole_keys():
    doc = {"x": {"y": 7}}
    assert project_stage([doc], {"x.y": 1}) == [{"x.y": 7}]
    assert project_stage([doc], {"x.y": 0}) == [{"x": {"y": 7}}]


def test_project_shares_values_in_inclusion_and_copies_in_exclusion():
    inner = {"y": 1}
    doc = {"x": inner, "z": 1}
    assert project_stage([doc], {"x": 1})[0]["x"] is inner
    excluded = project_stage([doc], {"z": 0})[0]
    assert excluded == {"x": {"y": 1}} and excluded["x"] is not inner
    check(lambda: project_stage([5], {"z": 0}), Raises(TypeError, "'int' object is not an instance of 'dict'"))


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda d: limit_stage(d, 0), []),
        (lambda d: limit_stage(d, 2), [1, 2]),
        (lambda d: limit_stage(d, 10), [1, 2, 3]),
        (lambda d: limit_stage(d, -1), Raises(OverflowError)),
        (lambda d: limit_stage(d, 2.0), Raises(TypeError, "argument 'spec': 'float' object cannot be interpreted as an integer")),
        (lambda d: match_stage(d, {"i": {"$gte": 2}}), [2, 3]),
        (lambda d: match_stage(d, {}), [1, 2, 3]),
        (lambda d: match_stage([1], {}), Raises(TypeError, "'int' object is not an instance of 'dict'")),
        (lambda d: match_stage(d, []), Raises(TypeError, "argument 'spec': 'list' object is not an instance of 'dict'")),
        (lambda d: sample_stage(d, {"size": 0}), []),
        (lambda d: sample_stage(d, "x"), Raises(TypeError, "argument 'spec': 'str' object is not an instance of 'dict'")),
    ],
)
def test_choosing_stages_keep_the_input_objects(call, expected):
    docs = [{"i": 1}, {"i": 2}, {"i": 3}]
    if isinstance(expected, Raises):
        check(lambda: call(docs), expected)
        return
    out = call(docs)
    assert [d["i"] for d in out] == expected
    assert all(any(o is d for d in docs) for o in out)


@pytest.mark.parametrize("spec", [{}, {"size": -3}, {"size": "x"}, {"size": 99}])
def test_sample_without_a_usable_size_returns_every_document(spec):
    docs = [{"i": i} for i in range(20)]
    out = sample_stage(docs, spec)
    assert sorted(d["i"] for d in out) == list(range(20))


def test_sample_draws_from_pythons_shared_generator():
    docs = [{"i": i} for i in range(50)]
    random.seed(7)
    first = [d["i"] for d in sample_stage(docs, {"size": 5})]
    random.seed(7)
    assert [d["i"] for d in sample_stage(docs, {"size": 5})] == first
    assert len(set(first)) == 5


PRUNE_LEVEL_5 = {"$cond": [{"$eq": ["$level", 5]}, "$$PRUNE", "$$DESCEND"]}


@pytest.mark.parametrize(
    "doc, expression, expected",
    [
        ({"a": {"level": 5}, "b": [{"level": 5}, {"level": 1}, 7]}, PRUNE_LEVEL_5, {"b": [{"level": 1}, 7]}),
        ({"level": 5}, PRUNE_LEVEL_5, None),
        ({"a": [[{"level": 5}]]}, PRUNE_LEVEL_5, {"a": [[{"level": 5}]]}),  # lists in lists untouched
        ({"a": ({"level": 5},)}, PRUNE_LEVEL_5, {"a": ({"level": 5},)}),  # tuples too
        ({"a": 1}, "$$KEEP", {"a": 1}),
        ({"level": 5}, {"$literal": "$$PRUNE"}, None),
        ({"level": 5, "a": {"level": 1}}, {"$cond": {"if": {"$eq": ["$level", 5]}, "then": "$$DESCEND", "else": "$$PRUNE"}},
         {"level": 5}),
        ({"a": 1}, "$$UNKNOWN", Raises(ValueError, "Unsupported system variable: $$UNKNOWN")),
    ],
)
def test_redact(doc, expression, expected):
    # The decision variables evaluate to their own texts (the evaluator knows no such variables).
    check(lambda: redact_stage([doc], expression), [] if expected is None else
          expected if isinstance(expected, Raises) else [expected])


def test_redact_keeps_the_object_and_descends_into_new_containers():
    doc = {"a": {"b": 1}, "c": [1, {"d": 2}], "e": "text"}
    assert redact_stage([doc], True)[0] is doc
    assert redact_stage([doc], "$$KEEP")[0] is doc
    [copy] = redact_stage([doc], "$$DESCEND")
    assert copy == doc and copy is not doc
    assert copy["a"] is not doc["a"] and copy["c"] is not doc["c"] and copy["c"][1] is not doc["c"][1]
    assert copy["e"] is doc["e"]
    check(lambda: redact_stage([5], "$$DESCEND"), Raises(TypeError, "'int' object is not an instance of 'dict'"))


def test_redact_of_deep_documents_is_bounded():
    doc = {}
    for _ in range(5000):
        doc = {"a": doc}
    with pytest.raises(RecursionError):
        redact_stage([doc], "$$DESCEND")


@pytest.mark.parametrize(
    "spec, expected",
    [
        ("a.b", [{"a": {"c": 2}, "x": 1}]),
        (["x", "a.c"], [{"a": {"b": 1}}]),
        ([], [{"a": {"b": 1, "c": 2}, "x": 1}]),
        ("nope.deeper", [{"a": {"b": 1, "c": 2}, "x": 1}]),
        (5, Raises(TypeError)),
        ([1], Raises(TypeError, "'int' object is not an instance of 'str'")),
    ],
)
def test_unset(spec, expected):
    doc = {"a": {"b": 1, "c": 2}, "x": 1}
    check(lambda: unset_stage([doc], spec), expected)
    assert doc == {"a": {"b": 1, "c": 2}, "x": 1}


@pytest.mark.parametrize(
    "spec, expected",
    [
        ({"b": "$a", "c": "$b"}, {"a": 1, "b": 1, "c": None}),  # later fields see the input
        ({"n.m": {"$add": ["$a", 1]}}, {"a": 1, "n": {"m": 2}}),
        ({"a": "$$ROOT"}, {"a": {"a": 1}}),
        ({1: 1}, Raises(TypeError, "'int' object is not an instance of 'str'")),
    ],
)
def test_add_fields(spec, expected):
    check(lambda: add_fields_stage([{"a": 1}], spec)[0], expected)


# A 32 MiB string, built by doubling: within the bound alone, past it four times over in one
# document.
TEXT = {"$reduce": {"input": list(range(25)), "initialValue": "a", "in": {"$concat": ["$$value", "$$value"]}}}
TOO_LARGE = "{} would produce a value of more than 104857600 bytes, the most an expression may build"


def fields(n):
    return {f"f{i}": TEXT for i in range(n)}


def firsts(n):
    return {k: {"$first": v} for k, v in fields(n).items()}


@pytest.mark.parametrize(
    "build, refused_by",
    [
        (lambda: project_stage([{"_id": 1}], fields(4)), "$project"),
        (lambda: add_fields_stage([{"_id": 1}], fields(4)), "$addFields"),
        # With the fields the document had.
        (lambda: add_fields_stage(add_fields_stage([{"_id": 1}], fields(3)), {"f3": TEXT}), "$addFields"),
        (lambda: group_stage([{"_id": 1}], {"_id": None, **firsts(4)}), "$group"),
        (lambda: bucket_stage([{"_id": 1}], {"groupBy": "$_id", "boundaries": [0, 10], "output": firsts(4)}),
         "$bucket"),
        (lambda: bucket_auto_stage([{"_id": 1}], {"groupBy": "$_id", "buckets": 1, "output": firsts(4)}),
         "$bucketAuto"),
        (lambda: project_stage([{"_id": 1}], fields(3)), None),
        (lambda: add_fields_stage([{"_id": 1}], fields(3)), None),
    ],
)
def test_a_document_built_of_fields_each_within_the_bound_is_bounded_as_a_whole(build, refused_by):
    if refused_by is None:
        [doc] = build()
        assert {k: len(v) for k, v in doc.items() if k != "_id"} == {f"f{i}": 1 << 25 for i in range(3)}
        return
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value) == TOO_LARGE.format(refused_by)


@pytest.mark.parametrize(
    "docs, spec, expected",
    [
        ([{"sub": {"x": 1}}], {"newRoot": "$sub"}, [{"x": 1}]),
        ([{"a": 1}], {"newRoot": {"y": "$a"}}, [{"y": 1}]),
        ([{"a": 1}], {"newRoot": "$sub"},
         Raises(TypeError, "$replaceRoot requires 'newRoot' to evaluate to an object, got NoneType")),
        ([{"sub": [1]}], {"newRoot": "$sub"},
         Raises(TypeError, "$replaceRoot requires 'newRoot' to evaluate to an object, got list")),
        ([], {}, Raises(ValueError, "$replaceRoot requires 'newRoot' expression")),
    ],
)
def test_replace_root(docs, spec, expected):
    check(lambda: replace_root_stage(docs, spec), expected)


def test_replace_root_returns_the_sub_document_itself():
    sub = {"x": 1}
    assert replace_root_stage([{"sub": sub}], {"newRoot": "$sub"})[0] is sub


@pytest.mark.parametrize(
    "doc, spec, expected",
    [
        ({"_id": 1, "tags": ["a", "b"]}, "tags", [{"_id": 1, "tags": "a"}, {"_id": 1, "tags": "b"}]),
        ({"_id": 1, "tags": ["a"]}, "$tags", [{"_id": 1, "tags": "a"}]),
        ({"_id": 1, "tags": []}, {"path": "$tags"}, []),
        ({"_id": 1, "tags": []}, {"path": "$tags", "preserveNullAndEmptyArrays": True}, [{"_id": 1, "tags": None}]),
        ({"_id": 1}, "tags", []),
        ({"_id": 1, "tags": None}, "tags", []),
        ({"_id": 1, "tags": 5}, "tags", [{"_id": 1, "tags": 5}]),
        ({"_id": 1, "tags": ("a", "b")}, "tags", [{"_id": 1, "tags": ("a", "b")}]),
        ({"_id": 1, "tags": []}, {"path": "tags", "preserveNullAndEmptyArrays": 1}, []),
        ({"_id": 1, "tags": ["a"]}, {"path": "tags", "includeArrayIndex": "i"}, [{"_id": 1, "tags": "a"}]),
        ({"_id": 1, "tags": ["a"]}, {}, []),  # the empty path finds nothing
        ({"_id": 1, "a": {"t": [1, 2]}}, "a.t", [{"_id": 1, "a": {"t": 1}}, {"_id": 1, "a": {"t": 2}}]),
        ({"_id": 1, "$t": [1]}, "$$t", [{"_id": 1, "$t": 1}]),
        ({"_id": 1}, 7, Raises(TypeError, "$unwind spec must be a string or dict")),
        ({"_id": 1}, {"path": 7}, Raises(TypeError, "'int' object is not an instance of 'str'")),
    ],
)
def test_unwind(doc, spec, expected):
    check(lambda: unwind_stage([doc], spec), expected)


def test_unwind_copies_documents_but_shares_elements_and_passes_others_through():
    element = {"e": 1}
    doc = {"tags": [element, 2], "other": {"x": 1}}
    first, second = unwind_stage([doc], "tags")
    assert first["tags"] is element and first["other"] is not doc["other"]
    assert second["tags"] == 2
    assert doc["tags"] == [element, 2]
    missing = {"_id": 2}
    assert unwind_stage([missing], {"path": "tags", "preserveNullAndEmptyArrays": True})[0] is missing
    scalar = {"tags": 5}
    assert unwind_stage([scalar], "tags")[0] is scalar


def test_stages_visit_only_the_documents_present_when_they_began():
    docs = []

    class Growing(int):
        """An int whose equality test appends a document to the stage's input list."""

        def __eq__(self, other):
            docs.append({"i": Growing(0)})
            return int.__eq__(self, other)

        __hash__ = int.__hash__

    docs.extend([{"i": Growing(0)}, {"i": 1}])
    out = match_stage(docs, {"i": 0})
    assert len(out) == 1 and len(docs) == 3
