"""The expression evaluator behind resolve_expr: field paths, variables, literal documents,
operator dispatch, scopes and the nesting limit."""

import re
import sys

import pytest

from nimbat._nimbat_core import resolve_expr
from support import run_python
from typed import Raises, check

UNSUPPORTED = "Unsupported expression operator: {}"


@pytest.mark.parametrize(
    "doc, expr, expected",
    [
        ({"a": {"b": 5}}, "$a.b", 5),
        ({}, "$a.b", None),
        ({"a": [10, {"b": 2}]}, "$a.1.b", 2),
        ({"a": [{"b": 1}]}, "$a.b", None),  # lists are not traversed implicitly
        ({"": 3}, "$", 3),  # "$" alone reads the empty key
        ({"x": 1}, "$$x", 1),  # a top-level key is readable as a variable
        ({"this.a": 7, "this": {"a": 1}}, "$$this.a", 7),  # variables are read whole
        ({}, "$$NOW", Raises(ValueError, "Unsupported system variable: $$NOW")),
        ({}, "$$", Raises(ValueError, "Unsupported system variable: $$")),
        ([1, 2], "$$x", Raises(TypeError, "'list' object is not an instance of 'dict'")),
        (None, "$$x", Raises(TypeError, "'None' is not an instance of 'dict'")),
        ([1, 2], "$0", 1),
        ({}, "abc", "abc"),
        ({}, "", ""),
        ({}, None, None),
        ({}, ["$a", 1], ["$a", 1]),  # a list is a literal, its elements unevaluated
        ({}, ("$a",), ("$a",)),
        ({}, 5, 5),
        ({}, 2.5, 2.5),
        ({}, True, True),
        ({"p": 2}, {"x": "$p", "y": {"$literal": "$p"}}, {"x": 2, "y": "$p"}),
        ({}, {"x": "$p", "$add": [1, 2]}, {"x": None, "$add": [1, 2]}),  # two keys: a literal
        ({"p": 1}, {"a": {"b": "$p"}}, {"a": {"b": 1}}),  # one key without "$": a literal
        ({}, {}, {}),
        ({}, {"$nope": 1}, Raises(ValueError, UNSUPPORTED.format("$nope"))),
        ({}, {"$ADD": [1]}, Raises(ValueError, UNSUPPORTED.format("$ADD"))),
        ({}, {"$": 1}, Raises(ValueError, UNSUPPORTED.format("$"))),
        ({}, {"$sum": [1]}, Raises(ValueError, UNSUPPORTED.format("$sum"))),
        ({}, {"$dateToParts": {}}, Raises(ValueError, UNSUPPORTED.format("$dateToParts"))),
        ({}, {"$\udcff": 1}, Raises(ValueError, UNSUPPORTED.format("$\udcff"))),
        ({}, {5: 1}, Raises(TypeError, "'int' object is not an instance of 'str'")),
    ],
)
def test_expression_forms(doc, expr, expected):
    check(lambda: resolve_expr(doc, expr), expected)


def test_root_and_current_are_the_document_itself():
    d = {"a": 1}
    assert resolve_expr(d, "$$ROOT") is d
    assert resolve_expr(d, "$$CURRENT") is d
    assert resolve_expr(5, "$$ROOT") == 5


def test_results_share_the_documents_objects_and_never_change_them():
    inner = {"b": [1, 2]}
    doc = {"a": inner}
    assert resolve_expr(doc, "$a") is inner
    assert resolve_expr(doc, {"$mergeObjects": "$a"}) is inner
    resolve_expr(doc, {"$let": {"vars": {"a": 9}, "in": "$a"}})
    assert doc == {"a": {"b": [1, 2]}}


def test_arguments_are_keyword_or_positional():
    assert resolve_expr(expr="$a", doc={"a": 1}) == 1
    with pytest.raises(TypeError):
        resolve_expr({})


def test_scopes_copy_through_the_documents_own_copy():
    class Doc(dict):
        copies = 0

        def copy(self):
            Doc.copies += 1
            return Doc(self)

    doc = Doc(a=1)
    assert resolve_expr(doc, {"$let": {"vars": {"x": 2}, "in": {"$add": ["$$x", "$x", "$a"]}}}) == 5
    assert Doc.copies == 1
    assert doc == {"a": 1}

    class BadCopy(dict):
        def copy(self):
            return [1]

    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        resolve_expr(BadCopy(), {"$let": {"vars": {}, "in": 1}})


def test_scopes_nest_by_copying_the_scope():
    expr = {"$map": {"input": [1, 2], "as": "x",
                     "in": {"$map": {"input": [10], "in": {"$add": ["$$x", "$$this"]}}}}}
    assert resolve_expr({}, expr) == [[11], [12]]


@pytest.mark.parametrize(
    "build",
    [
        lambda e: {"$add": [e, 1]},
        lambda e: {"a": e, "b": 1},
        lambda e: {"$let": {"vars": {"x": e}, "in": "$$x"}},
        lambda e: {"$cond": {"if": True, "then": e, "else": 0}},
    ],
    ids=["operator", "literal", "let", "cond"],
)
@pytest.mark.parametrize("limit", [None, 10**6], ids=["default-limit", "raised-limit"])
def test_deep_nesting_raises_instead_of_crashing(build, limit):
    expr = 1
    for _ in range(100_000):
        expr = build(expr)
    old = sys.getrecursionlimit()
    if limit:
        sys.setrecursionlimit(limit)
    try:
        with pytest.raises(RecursionError):
            resolve_expr({}, expr)
    finally:
        sys.setrecursionlimit(old)
    # Modest nesting still evaluates.
    shallow = 1
    for _ in range(200):
        shallow = {"$add": [shallow, 1]}
    assert resolve_expr({}, shallow) == 201


def test_operands_changed_during_evaluation_are_read_safely():
    class Clears:
        """Empties a container when compared."""

        def __init__(self, victim):
            self.victim = victim

        def __eq__(self, other):
            self.victim.clear()
            return False

        __hash__ = object.__hash__

    operand = []
    operand += [{"$cond": [{"$eq": [Clears(operand), 0]}, 5, 0]}, 1, 2]
    # Evaluating the first element empties the list: the rest is never read.
    assert resolve_expr({}, {"$add": operand}) == 0
    literal = {}
    literal.update(a={"$eq": [Clears(literal), 0]}, b=1)
    assert resolve_expr({}, literal) == {"a": False, "b": 1}


# ---- the bound on the values expressions build --------------------------------------------------

BOUND = 104857600


def too_large(builder):
    return f"{builder} would produce a value of more than {BOUND} bytes, the most an expression may build"


def doubling(step, initial, times=40):
    """$reduce applying `step` to its value `times` times."""
    return {"$reduce": {"input": list(range(times)), "initialValue": initial, "in": step}}


def text(doublings, seed="a"):
    """A string of len(seed) * 2**doublings characters, built by the expression itself."""
    return doubling({"$concat": ["$$value", "$$value"]}, seed, doublings)


HUGE_TEXT = text(26)  # 64 MiB: within the bound alone, past it twice over

# Each would have grown without end (or far past the bound) before it was refused. They run in a
# child whose address space is capped, so a missing bound fails as a MemoryError, not by taking
# the machine's memory.
HOSTILE = [
    ("{}", doubling({"$concatArrays": ["$$value", "$$value"]}, [1]), "$concatArrays"),
    ("{}", text(40), "$concat"),
    ("{}", doubling({"a": "$$value", "b": "$$value"}, 1), "a document expression"),
    ("{}", {"$map": {"input": {"$range": [0, 1000]}, "in": {"$range": [0, 10**6]}}}, "$map"),
    ("{}", {"$map": {"input": {"$range": [0, 10**7]}, "in": HUGE_TEXT}}, "$map"),
    ("{}", doubling({"$zip": {"inputs": ["$$value", "$$value"]}}, [1]), "$zip"),
    ("{}", doubling({"$setField": {"field": {"$toString": "$$this"}, "input": "$$value", "value": "$$value"}},
                    {}), "$setField"),
    ("{}", {"$let": {"vars": {"s": HUGE_TEXT}, "in": {"$mergeObjects": [{"a": "$$s"}, {"b": "$$s"}]}}},
     "$mergeObjects"),
    ("{str(i): 0 for i in range(4_000_000)}", {"$objectToArray": "$$ROOT"}, "$objectToArray"),
    ("{}", doubling({"$replaceAll": {"input": "$$value", "find": "a", "replacement": "aaaa"}}, "a"),
     "$replaceAll"),
    ("{}", {"$replaceAll": {"input": "x" * 100_000, "find": "", "replacement": "y" * 2_000}}, "$replaceAll"),
    ("{}", {"$let": {"vars": {"s": HUGE_TEXT}, "in": {"$replaceOne": {"input": "$$s", "find": "a",
                                                                      "replacement": "$$s"}}}}, "$replaceOne"),
    ("{}", {"$split": [text(25, ","), ","]}, "$split"),
    ("{}", {"$regexFindAll": {"input": text(24), "regex": ""}}, "$regexFindAll"),
    ("{}", {"$toUpper": text(25, "\u0390")}, "$toUpper"),
    ("{}", {"$toString": {"$map": {"input": [0], "in": text(25, "\x00")}}}, "$toString"),  # "\x00" per NUL
    ("{}", {"$let": {"vars": {"a": HUGE_TEXT, "b": HUGE_TEXT}, "in": 1}}, "$let"),
    ("{}", {"$add": [HUGE_TEXT, HUGE_TEXT]}, "$add"),  # held together before $add looks at them
]

CHILD = r"""
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from nimbat._nimbat_core import resolve_expr
doc, expr = eval(sys.argv[1]), eval(sys.argv[2])
try:
    resolve_expr(doc, expr)
    print("built")
except BaseException as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("doc, expr, builder", HOSTILE, ids=[f"{b}-{i}" for i, (_, _, b) in enumerate(HOSTILE)])
def test_a_value_past_the_bound_is_refused_before_it_is_built(doc, expr, builder):
    proc = run_python(CHILD, doc, repr(expr), capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"ValueError {too_large(builder)}"


def array_bytes(n):
    """The encoded size of [0] * n: 5 bytes, and per element 2, its index key and 4."""
    keys = sum(d * max(0, min(n, 10**d) - (10 ** (d - 1) if d > 1 else 0)) for d in range(1, 12))
    return 5 + 6 * n + keys


def test_values_up_to_the_bound_are_built_as_before():
    half = "x" * ((BOUND - 5) // 2)
    assert resolve_expr({"a": half, "b": half + "x"}, {"$concat": ["$a", "$b"]}) == half * 2 + "x"
    with pytest.raises(ValueError, match=re.escape(too_large("$concat"))):
        resolve_expr({"a": half, "b": half + "xy"}, {"$concat": ["$a", "$b"]})

    n = 8_151_438
    assert array_bytes(n) <= BOUND < array_bytes(n + 1)
    zeros = [0] * (n // 2)
    built = resolve_expr({"a": zeros, "b": [0] * (n - n // 2)}, {"$concatArrays": ["$a", "$b"]})
    assert len(built) == n
    with pytest.raises(ValueError, match=re.escape(too_large("$concatArrays"))):
        resolve_expr({"a": zeros, "b": [0] * (n - n // 2 + 1)}, {"$concatArrays": ["$a", "$b"]})

    # Shared parts: a thousand references to one 100 kB string, and a document naming it twice.
    part = "p" * 100_000
    mapped = resolve_expr({"s": part}, {"$map": {"input": {"$range": [0, 1000]}, "in": "$s"}})
    assert len(mapped) == 1000 and all(m is part for m in mapped)
    assert resolve_expr({"s": part}, {"a": "$s", "b": "$s"}) == {"a": part, "b": part}
