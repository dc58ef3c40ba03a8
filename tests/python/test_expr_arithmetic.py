"""Arithmetic operators of the expression evaluator: values and types of the results."""

import math

import pytest

from nimbat._nimbat_core import resolve_expr
from typed import Raises, check

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
NAN = float("nan")


@pytest.mark.parametrize(
    "expr, expected",
    [
        # $add
        ({"$add": [1, 2]}, 3),
        ({"$add": [1, 2.5]}, 3.5),
        ({"$add": [1, True]}, 2),
        ({"$add": [True]}, 1),
        ({"$add": [1, None]}, None),
        ({"$add": [1, "$missing"]}, None),
        ({"$add": []}, 0),
        ({"$add": 5}, Raises(ValueError, "$add requires an array")),
        ({"$add": "$a"}, Raises(ValueError, "$add requires an array")),
        ({"$add": [1, "x"]}, Raises(TypeError)),
        ({"$add": [None, "x"]}, None),  # None is seen before any conversion
        ({"$add": [2**64, 1]}, Raises(OverflowError)),  # each argument must fit in 64 bits
        # Sums outside 64 bits continue exactly as Python ints.
        ({"$add": [2**62, 2**62]}, 2**63),
        ({"$add": [I64_MAX, I64_MAX, I64_MAX]}, 3 * I64_MAX),
        ({"$add": [I64_MAX, 1, -1]}, I64_MAX),
        ({"$add": [I64_MIN, -1]}, I64_MIN - 1),
        ({"$add": [2**62, 2**62, 1.0]}, 2.0**63 + 1.0),
        # $subtract
        ({"$subtract": [5, 2]}, 3),
        ({"$subtract": [5, 2.0]}, 3.0),
        ({"$subtract": [5]}, None),
        ({"$subtract": 5}, None),
        ({"$subtract": [None, 1]}, None),
        ({"$subtract": [I64_MIN, 1]}, I64_MIN - 1),
        ({"$subtract": ["a", 1]}, Raises(TypeError)),
        # $multiply
        ({"$multiply": [2, 3]}, 6),
        ({"$multiply": [2, 1.5]}, 3.0),
        ({"$multiply": []}, 1),
        ({"$multiply": [2, None]}, None),
        ({"$multiply": {"a": 1}}, Raises(ValueError, "$multiply requires an array")),
        ({"$multiply": [2**40, 2**40]}, 2**80),
        ({"$multiply": [I64_MIN, -1]}, 2**63),
        # $divide
        ({"$divide": [7, 2]}, 3.5),
        ({"$divide": [6, 3]}, 2.0),
        ({"$divide": [1, 0]}, None),
        ({"$divide": [1, 0.0]}, None),
        ({"$divide": [1]}, None),
        ({"$divide": [None, 2]}, None),
        ({"$divide": ["a", 0]}, None),  # the divisor is converted (and found zero) first
        ({"$divide": ["a", 2]}, Raises(TypeError)),
        # $mod: the remainder takes the sign of the dividend
        ({"$mod": [-7, 3]}, -1),
        ({"$mod": [7, -3]}, 1),
        ({"$mod": [-7, -3]}, -1),
        ({"$mod": [7, 3]}, 1),
        ({"$mod": [-7.5, 2]}, -1.5),
        ({"$mod": [7.5, -2]}, 1.5),
        ({"$mod": [5, 0]}, None),
        ({"$mod": [5.0, 0]}, None),
        ({"$mod": [I64_MIN, -1]}, 0),
        ({"$mod": [5, -1]}, 0),
        ({"$mod": [5]}, None),
        # $abs
        ({"$abs": -2}, 2),
        ({"$abs": -2.5}, 2.5),
        ({"$abs": None}, None),
        ({"$abs": I64_MIN}, 2**63),
        ({"$abs": True}, 1),
        ({"$abs": [-1]}, Raises(TypeError)),  # the operand is evaluated whole
        # $ceil, $floor: a float stays a float, an int stays the same int
        ({"$ceil": 2.1}, 3.0),
        ({"$ceil": 2.5}, 3.0),
        ({"$floor": -2.1}, -3.0),
        ({"$ceil": 5}, 5),
        ({"$floor": True}, 1),
        ({"$ceil": 2**60 + 1}, 2**60 + 1),
        ({"$ceil": 2**70}, 2**70),
        ({"$ceil": 1e300}, 1e300),
        ({"$floor": -1e300}, -1e300),
        ({"$floor": -math.inf}, -math.inf),
        ({"$ceil": NAN}, NAN),
        ({"$ceil": None}, None),
        ({"$ceil": "x"}, Raises(TypeError)),
        # $trunc
        ({"$trunc": -2.7}, -2.0),
        ({"$trunc": 2.7}, 2.0),
        ({"$trunc": 2**63 + 5}, 2**63 + 5),
        ({"$trunc": "x"}, None),
        ({"$trunc": None}, None),
        ({"$trunc": [-2.77, 1]}, -2.7),
        ({"$trunc": [5.678, 1]}, 5.6),
        ({"$trunc": [5.678]}, 5.0),
        ({"$trunc": [1234.5, -2]}, 1200.0),
        ({"$trunc": [5.678, "x"]}, 5.0),  # places that do not convert count as 0
        ({"$trunc": [5.678, 2**40]}, 5.0),  # beyond 32 bits: 0 places
        ({"$trunc": [5.678, 400]}, 5.678),  # already as precise as asked
        ({"$trunc": [5.678, -400]}, 0.0),
        ({"$trunc": [1e300, 2]}, 1e300),  # no 64-bit detour
        ({"$trunc": [1234, 2]}, 1234),  # an int stays an int
        ({"$trunc": [1299, -2]}, 1200),
        ({"$trunc": [-1299, -2]}, -1200),
        ({"$trunc": [I64_MAX, -30]}, 0),
        ({"$trunc": ["x", 1]}, None),
        ({"$trunc": []}, Raises(IndexError)),
        # $round: Python's round
        ({"$round": [2.5]}, 2.0),
        ({"$round": [3.5]}, 4.0),
        ({"$round": [1234, -2]}, 1200),
        ({"$round": [1500, -3]}, 2000),
        ({"$round": [-5 * 10**18, -19]}, 0),  # half of 10**19: to the even 0
        ({"$round": [I64_MAX, -18]}, 9 * 10**18),
        # Far past every integer's digits the result is 0 at once (Python's round would first
        # build 10**k, minutes for these).
        ({"$round": [I64_MAX, -(2**31 - 1) - 1]}, 0),
        ({"$round": [-123456, -(10**8)]}, 0),
        ({"$round": [2.5, -(10**8)]}, 0.0),
        ({"$round": [2.567, 2]}, 2.57),
        ({"$round": [2.5, "x"]}, 2.0),
        ({"$round": 2.5}, None),
        ({"$round": [None]}, None),
        ({"$round": []}, Raises(IndexError)),
        ({"$round": ["x"]}, Raises(TypeError)),
        # $sqrt, $pow, $exp, logarithms
        ({"$sqrt": 4}, 2.0),
        ({"$sqrt": -1}, None),
        ({"$sqrt": NAN}, None),
        ({"$sqrt": "4"}, None),
        ({"$pow": [2, 10]}, 1024),
        ({"$pow": [2, -1]}, 0.5),
        ({"$pow": [2.0, 2]}, 4.0),
        ({"$pow": [2, 0.5]}, math.sqrt(2)),
        ({"$pow": [10, 20]}, 1e20),  # beyond 64 bits: the double
        ({"$pow": [2, 63]}, 2.0**63),
        ({"$pow": [-2, 63]}, I64_MIN),
        ({"$pow": [3, 39]}, 3**39),  # exact, where the double would round
        ({"$pow": [1, 2**70]}, 1),
        ({"$pow": [2, 2**70]}, math.inf),
        ({"$pow": [2, "x"]}, None),
        ({"$pow": [2]}, None),
        ({"$exp": 0}, 1.0),
        ({"$exp": "x"}, None),
        ({"$ln": 0}, None),
        ({"$ln": 1}, 0.0),
        ({"$ln": None}, None),
        ({"$log10": 100}, 2.0),
        ({"$log10": -1}, None),
        ({"$log": [8, 2]}, 3.0),
        ({"$log": [8, "x"]}, None),
        ({"$log": [None, 2]}, None),
        ({"$log": [8, 1]}, math.inf),
        ({"$log": [8]}, None),
    ],
)
def test_arithmetic(expr, expected):
    check(lambda: resolve_expr({}, expr), expected)


def test_arguments_are_evaluated_against_the_document():
    doc = {"a": 4, "b": {"c": 0.5}}
    assert resolve_expr(doc, {"$multiply": ["$a", "$b.c", {"$add": ["$a", 1]}]}) == 10.0
    assert resolve_expr(doc, {"$subtract": ["$a", {"$abs": -1}]}) == 3


def test_second_argument_is_not_evaluated_after_a_failing_first():
    with pytest.raises(ValueError, match="Unsupported expression operator: \\$first"):
        resolve_expr({}, {"$subtract": [{"$first": 1}, {"$second": 1}]})
