"""Array, object and variable operators of the expression evaluator."""

import pytest

from nimbat._nimbat_core import resolve_expr
from typed import Raises, check

DOC = {"a": [1, 2], "d": {"x": 1}, "n": 3}
UNSUPPORTED_VAR = "Unsupported system variable: {}"


@pytest.mark.parametrize(
    "expr, expected",
    [
        ({"$size": "$a"}, 2),
        ({"$size": "$missing"}, None),
        ({"$size": ["$a"]}, 1),  # a literal one-element list
        ({"$isArray": ["$n"]}, True),
        ({"$isArray": "$n"}, False),
        ({"$isArray": "$a"}, True),
        ({"$arrayElemAt": [[1, 2, 3], -1]}, 3),
        ({"$arrayElemAt": [[1, 2, 3], 0]}, 1),
        ({"$arrayElemAt": [[1, 2, 3], 3]}, None),
        ({"$arrayElemAt": [[1, 2, 3], -4]}, None),
        ({"$arrayElemAt": [[1, 2, 3], "x"]}, None),
        ({"$arrayElemAt": [[1, 2, 3], 2**70]}, None),
        ({"$arrayElemAt": ["$a", True]}, 2),
        ({"$arrayElemAt": ["x", 0]}, None),
        ({"$slice": [[1, 2, 3, 4], -2]}, [3, 4]),
        ({"$slice": [[1, 2, 3, 4], 2]}, [1, 2]),
        ({"$slice": [[1, 2], -9]}, [1, 2]),
        ({"$slice": [[1, 2], -(2**63)]}, [1, 2]),
        ({"$slice": [[1, 2, 3, 4], 1, 2]}, [2, 3]),
        ({"$slice": [[1, 2, 3, 4], 3, 2**64 - 1]}, [4]),
        ({"$slice": [[1, 2, 3, 4], 9, 1]}, []),
        ({"$slice": [[1, 2, 3, 4], 1, 2, 3]}, None),
        ({"$slice": [[1, 2, 3, 4]]}, None),
        ({"$slice": ["x", 1]}, None),
        ({"$slice": [[1, 2], -1, 1]}, Raises(OverflowError)),
        ({"$slice": [[1, 2], "x"]}, Raises(TypeError)),
        ({"$concatArrays": [[1], None]}, None),
        ({"$concatArrays": [[1], [2, 3]]}, [1, 2, 3]),
        ({"$concatArrays": ["$a", "$a"]}, [1, 2, 1, 2]),
        ({"$concatArrays": []}, []),
        ({"$concatArrays": "$a"}, Raises(ValueError, "$concatArrays requires an array")),
        ({"$reverseArray": "$a"}, [2, 1]),
        ({"$reverseArray": 5}, None),
        ({"$indexOfArray": [[1, 2, 3], 4]}, -1),
        ({"$indexOfArray": [[1, 2, 1], 1, 1]}, 2),
        ({"$indexOfArray": [[1, 2, 1], 1, 1, 2]}, -1),
        ({"$indexOfArray": [[1, 2, 1], 1, -1]}, 2),
        ({"$indexOfArray": [[1, 2, 1], True]}, 0),  # Python equality
        ({"$indexOfArray": [[1, 2, 1], 2, "x", "y"]}, 1),  # bounds that do not convert: defaults
        ({"$indexOfArray": [5, 1]}, -1),
        ({"$indexOfArray": [[1]]}, -1),
        ({"$in": [1, [True]]}, True),
        ({"$in": [1, "abc"]}, False),
        ({"$in": [None, "$a"]}, False),
        ({"$in": [{"x": 1}, [{"x": 1.0}]]}, True),
        ({"$in": [1]}, False),
        ({"$range": [0, 5, 2]}, [0, 2, 4]),
        ({"$range": [5, 0, -2]}, [5, 3, 1]),
        ({"$range": [0, 3, 0]}, [0, 1, 2]),  # a step of 0 is taken as 1
        ({"$range": [0, 3, "x"]}, [0, 1, 2]),
        ({"$range": [3, 0]}, []),
        ({"$range": [0, 3, 1, "ignored"]}, [0, 1, 2]),
        ({"$range": [2**63 - 3, 2**63 - 1]}, [2**63 - 3, 2**63 - 2]),
        ({"$range": [-(2**63), 2**63 - 1, 2**62]}, [-(2**63), -(2**62), 0, 2**62]),
        ({"$range": [0]}, None),
        ({"$range": ["a", 3]}, Raises(TypeError)),
        ({"$range": [0, 10**7 + 1]}, Raises(ValueError, "$range would produce too many elements")),
        ({"$range": [0, 2**63 - 1]}, Raises(ValueError, "$range would produce too many elements")),
        ({"$zip": {"inputs": [[1, 2], [3]]}}, [[1, 3]]),
        ({"$zip": {"inputs": [[1, 2], [3]], "useLongestLength": True}}, [[1, 3], [2, None]]),
        ({"$zip": {"inputs": [[1, 2], [3]], "useLongestLength": True, "defaults": [0, 9]}},
         [[1, 3], [2, 9]]),
        ({"$zip": {"inputs": ["$a", [3]]}}, [[1, 3]]),
        ({"$zip": {"inputs": [[1], 5]}}, None),
        ({"$zip": {"inputs": []}}, []),
        ({"$zip": {}}, []),
        ({"$zip": {"inputs": "$a"}}, Raises(TypeError, "'str' object is not an instance of 'list'")),
        ({"$zip": 5}, None),
        ({"$map": {"input": [1, 2], "in": {"$add": ["$$this", 1]}}}, [2, 3]),
        ({"$map": {"input": [1, 2], "in": {"$add": ["$this", 1]}}}, [2, 3]),  # also a field path
        ({"$map": {"input": "$a", "as": "v", "in": {"$multiply": ["$$v", "$n"]}}}, [3, 6]),
        ({"$map": {"input": [1], "in": "$$this.x"}}, Raises(ValueError, UNSUPPORTED_VAR.format("$$this.x"))),
        ({"$map": {"input": [1], "as": 5, "in": 1}}, Raises(TypeError)),
        ({"$map": {"input": 5, "in": 1}}, None),
        ({"$map": 5}, None),
        ({"$filter": {"input": [0, 1, "", "a"], "cond": "$$this"}}, [1, "a"]),
        ({"$filter": {"input": [1, 2, 3], "as": "x", "cond": {"$gt": ["$$x", 1]}}}, [2, 3]),
        ({"$filter": {"input": [1, 2]}}, []),
        ({"$filter": {"input": None, "cond": True}}, None),
        ({"$filter": [1]}, Raises(ValueError, "$filter requires a document")),
        ({"$reduce": {"input": [1, 2, 3], "initialValue": 0, "in": {"$add": ["$$value", "$$this"]}}}, 6),
        ({"$reduce": {"input": [], "initialValue": 0, "in": {"$add": ["$$value", "$$this"]}}}, 0),
        ({"$reduce": {"input": ["a", "b"], "initialValue": "",
                      "in": {"$concat": ["$$value", "$$this"]}}}, "ab"),
        ({"$reduce": {"input": 5, "initialValue": 0, "in": 1}}, None),
        ({"$let": {"vars": {"x": 2, "y": "$$x"}, "in": "$$y"}},
         Raises(ValueError, UNSUPPORTED_VAR.format("$$x"))),  # variables do not see each other
        ({"$let": {"vars": {"x": 2}, "in": "$$ROOT"}}, {**DOC, "x": 2}),
        ({"$let": {"vars": {"n": "$a"}, "in": "$n"}}, [1, 2]),  # a binding shadows the field
        ({"$let": {"vars": 5, "in": "$n"}}, 3),
        ({"$let": {"vars": {"x": 1}}}, None),
        ({"$let": 5}, None),
        ({"$objectToArray": "$d"}, [{"k": "x", "v": 1}]),
        ({"$objectToArray": {"$literal": {"a": 1, "b": [2]}}}, [{"k": "a", "v": 1}, {"k": "b", "v": [2]}]),
        ({"$objectToArray": "$a"}, None),
        ({"$arrayToObject": [["a", 1], {"k": "b", "v": 2}, 5]}, {"a": 1, "b": 2}),
        ({"$arrayToObject": [[["a", 1]]]}, {}),
        ({"$arrayToObject": [[1, "x"], ["1", "y"], {"k": "z"}]}, {"1": "y"}),
        ({"$arrayToObject": [{"k": [1], "v": 1}]}, Raises(TypeError)),
        ({"$arrayToObject": "$d"}, None),
        ({"$mergeObjects": [{"a": 1}, None, {"a": 2, "b": 3}]}, {"a": 2, "b": 3}),
        ({"$mergeObjects": []}, {}),
        ({"$mergeObjects": "$missing"}, {}),
        ({"$getField": "n"}, 3),
        ({"$getField": "a.b"}, None),
        ({"$getField": {"field": "x", "input": "$d"}}, 1),
        ({"$getField": {"field": "missing", "input": "$d"}}, None),
        ({"$getField": {"field": 5}}, None),
        ({"$getField": 5}, None),
        ({"$setField": {"field": "x", "value": 1}}, {**DOC, "x": 1}),
        ({"$setField": {"field": "x", "input": "$d", "value": 2}}, {"x": 2}),
        ({"$setField": {"field": "y", "input": "$d"}}, {"x": 1, "y": None}),
        ({"$setField": {"field": "y", "input": 5}}, None),
        ({"$setField": 5}, None),
        ({"$literal": {"$add": [1, 2]}}, {"$add": [1, 2]}),
        ({"$literal": "$a"}, "$a"),
    ],
)
def test_arrays_objects_variables(expr, expected):
    check(lambda: resolve_expr(DOC, expr), expected)


def test_range_of_ten_million_elements_is_built():
    result = resolve_expr({}, {"$range": [0, 10**7, 1]})
    assert len(result) == 10**7 and result[-1] == 10**7 - 1


def test_shared_and_new_objects():
    inner = {"x": 1}
    doc = {"d": inner, "a": [inner]}
    assert resolve_expr(doc, {"$mergeObjects": "$d"}) is inner
    assert resolve_expr(doc, {"$arrayElemAt": ["$a", 0]}) is inner
    merged = resolve_expr(doc, {"$mergeObjects": ["$d"]})
    assert merged == inner and merged is not inner
    set_field = resolve_expr(doc, {"$setField": {"field": "y", "input": "$d", "value": 2}})
    assert set_field is not inner and inner == {"x": 1}
    assert resolve_expr(doc, {"$filter": {"input": "$a", "cond": True}})[0] is inner


def test_binding_needs_a_dict_document_even_for_empty_input():
    for expr in (
        {"$map": {"input": [], "in": 1}},
        {"$filter": {"input": [], "cond": 1}},
        {"$reduce": {"input": [], "initialValue": 0, "in": 1}},
        {"$let": {"vars": {}, "in": 1}},
        {"$setField": {"field": "x", "value": 1}},
    ):
        with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
            resolve_expr([1], expr)


def test_each_element_gets_its_own_scope():
    roots = resolve_expr({"k": 0}, {"$map": {"input": [1, 2], "in": "$$ROOT"}})
    assert roots == [{"k": 0, "this": 1}, {"k": 0, "this": 2}]
    assert roots[0] is not roots[1]
