"""String and regular-expression operators of the expression evaluator."""

import re

import pytest

from nimbat._nimbat_core import resolve_expr
from typed import Raises, check


def found(match, idx, captures):
    return {"match": match, "idx": idx, "captures": captures}


@pytest.mark.parametrize(
    "expr, expected",
    [
        ({"$concat": ["a", 1, True]}, "a1True"),
        ({"$concat": ["a", None]}, None),
        ({"$concat": ["a", "$missing"]}, None),
        ({"$concat": []}, ""),
        ({"$concat": "a"}, Raises(ValueError, "$concat requires an array")),
        # $substr counts UTF-8 bytes and never cuts a character: offsets move down to its start
        ({"$substr": ["héllo", 1, 2]}, "é"),
        ({"$substr": ["héllo", 1, 3]}, "él"),
        ({"$substr": ["héllo", 2, 2]}, "él"),  # start 2 moves down to 1
        ({"$substr": ["héllo", 1, 1]}, ""),
        ({"$substr": ["a😀b", 1, 4]}, "😀"),
        ({"$substr": ["a\ud800b", 1, 3]}, "\ud800"),  # a lone surrogate counts as three bytes
        ({"$substrBytes": ["héllo", 3, 2]}, "ll"),
        ({"$substrCP": ["héllo", 1, 3]}, "éll"),
        ({"$substrCP": ["a😀b", 1, 1]}, "😀"),
        ({"$substr": ["abc", 5, 1]}, ""),
        ({"$substr": ["abc", 1, 2**64 - 1]}, "bc"),  # start + length saturates
        ({"$substr": ["abc", -1, 1]}, ""),  # a negative start: nothing
        ({"$substr": ["abc", -(2**70), 1]}, ""),
        ({"$substr": ["héllo", 1, -1]}, "éllo"),  # a negative length: to the end
        ({"$substrCP": ["héllo", 1, -5]}, "éllo"),
        ({"$substr": ["abc", 1.5, 1]}, Raises(TypeError)),
        ({"$substr": [5, 0, 1]}, None),
        ({"$substr": [5, -1, 1]}, None),  # not a str: no conversion happens
        ({"$substr": ["abc", 0]}, None),
        ({"$strLenCP": "héllo"}, 5),  # code points, not bytes
        ({"$strLenCP": "a😀bé"}, 4),
        ({"$strLenCP": ""}, 0),
        ({"$strLenCP": 5}, None),
        ({"$toUpper": "straße"}, "STRASSE"),
        ({"$toLower": "ÀB"}, "àb"),
        ({"$toUpper": 5}, None),
        ({"$split": ["a,b", ","]}, ["a", "b"]),
        ({"$split": ["a,b", ";"]}, ["a,b"]),
        ({"$split": ["a,b", ""]}, Raises(ValueError)),
        ({"$split": ["a,b", 1]}, None),
        ({"$split": ["a,b"]}, None),
        ({"$trim": {"input": "  x  "}}, "x"),
        ({"$ltrim": {"input": "xxay", "chars": "x"}}, "ay"),
        ({"$rtrim": {"input": "xay ", "chars": None}}, "xay"),
        ({"$trim": {"input": {"$literal": "$$a$$"}, "chars": "$"}}, "a"),  # "chars" is not evaluated
        ({"$trim": {"input": "\u2003x\u00a0"}}, "x"),
        ({"$trim": {"input": 5}}, None),
        ({"$trim": {"input": "x", "chars": 5}}, Raises(TypeError)),
        ({"$trim": "x"}, None),
        ({"$indexOfCP": ["héllo", "l"]}, 2),
        ({"$indexOfCP": ["abc", "z"]}, -1),
        ({"$indexOfCP": [None, "a"]}, -1),
        ({"$indexOfCP": ["abc"]}, -1),
        ({"$indexOfCP": ["abcabc", "b", 2]}, 4),
        ({"$indexOfCP": ["abcabc", "b", -2]}, 4),
        ({"$indexOfCP": ["abcabc", "c", 0, 2]}, -1),
        ({"$indexOfCP": ["abcabc", "b", "x"]}, 1),  # a start that does not convert is 0
        ({"$replaceOne": {"input": "aaa", "find": "a", "replacement": "b"}}, "baa"),
        ({"$replaceAll": {"input": "aaa", "find": "a", "replacement": "b"}}, "bbb"),
        ({"$replaceAll": {"input": "ab", "find": "", "replacement": "-"}}, "-a-b-"),
        ({"$replaceOne": {"input": None, "find": "a", "replacement": "b"}}, None),
        ({"$replaceOne": {"input": "a", "find": "a"}}, None),
        ({"$replaceOne": "a"}, None),
    ],
)
def test_strings(expr, expected):
    check(lambda: resolve_expr({}, expr), expected)


@pytest.mark.parametrize(
    "expr, expected",
    [
        # The native engine: "idx" is a byte offset into the UTF-8 text, captures a list.
        ({"$regexFind": {"input": "héllo", "regex": "l+"}}, found("ll", 3, [])),
        ({"$regexFind": {"input": "héllo", "regex": "(l+)(x)?"}}, found("ll", 3, ["ll", None])),
        ({"$regexFind": {"input": "ABC", "regex": "b", "options": "i"}}, found("B", 1, [])),
        ({"$regexFind": {"input": "abc", "regex": "z"}}, None),
        ({"$regexFind": {"input": "abc"}}, found("", 0, [])),  # the empty pattern
        ({"$regexFind": {"input": 5, "regex": 5}}, None),  # input checked before the options
        ({"$regexFind": "abc"}, None),
        ({"$regexFind": {"input": "abc", "regex": 5}}, Raises(TypeError)),
        ({"$regexFind": {"input": "abc", "regex": "a", "options": 1}}, Raises(TypeError)),
        # Patterns the linear-time engine refuses run on the bounded backtracking engine, read as
        # Python reads them and answered in the shapes Python's re gave: code-point "idx",
        # groups() tuple, findall's strings.
        ({"$regexFind": {"input": "abc", "regex": "(?<=a)b"}}, found("b", 1, ())),
        ({"$regexFind": {"input": "héllo", "regex": "(?<=é)(l+)"}}, found("ll", 2, ("ll",))),
        ({"$regexFind": {"input": "xaby", "regex": "a b # c", "options": "x"}}, found("ab", 1, ())),
        ({"$regexFind": {"input": "abc", "regex": "("}}, Raises(re.error)),
        ({"$regexMatch": {"input": "ab\n", "regex": "(?<=a)b\\Z"}}, False),  # \Z: the very end
        ({"$regexMatch": {"input": "ab", "regex": "(?<=a)b\\Z"}}, True),
        ({"$regexFind": {"input": "xé", "regex": "(?<=x)\\u00e9"}}, found("é", 1, ())),
        ({"$regexFindAll": {"input": "héllo wörld", "regex": "(?<=\\s)\\w+"}}, ["wörld"]),  # Unicode \w
        ({"$regexFindAll": {"input": "ÉCOLE", "regex": "(?=é)\\w", "options": "i"}}, ["É"]),
        ({"$regexFind": {"input": "\ud800ab", "regex": "a(b)"}}, found("ab", 1, ("b",))),  # a lone surrogate
        ({"$regexFind": {"input": "xé", "regex": "(?<=x)\\N{LATIN SMALL LETTER E WITH ACUTE}"}}, found("é", 1, ())),
        ({"$regexFind": {"input": "xaaaa", "regex": "(?<=x)a{,3}"}}, found("aaa", 1, ())),  # {,n}: up to n
        ({"$regexFind": {"input": "xA", "regex": "(?iu)(?<=x)a"}}, found("A", 1, ())),
        ({"$regexFind": {"input": "x", "regex": "(?a)(?<=x)"}}, Raises(re.error)),  # Python's, not the engine's
        # Backtracking is bounded: a hostile pattern fails with the engine's error (false for
        # $regexMatch) instead of running for ever with the interpreter held.
        ({"$regexFind": {"input": "a" * 40 + "!b", "regex": "(?=a)(a|a)*b"}},
         Raises(ValueError, "regular expression exceeded its match limit")),
        ({"$regexFindAll": {"input": "a" * 40 + "!b", "regex": "(?=a)(a|a)*b"}},
         Raises(ValueError, "regular expression exceeded its match limit")),
        ({"$regexMatch": {"input": "a" * 40 + "!b", "regex": "(?=a)(a|a)*b"}}, False),
        ({"$regexMatch": {"input": "a" * 40 + "b", "regex": "(?=a)(a|a)*b"}}, True),
        ({"$regexFindAll": {"input": "a1b2", "regex": "\\d"}}, [found("1", 1, []), found("2", 3, [])]),
        ({"$regexFindAll": {"input": "a1b2", "regex": "(?<=[ab])\\d"}}, ["1", "2"]),
        ({"$regexFindAll": {"input": "a1b2", "regex": "(?<=[ab])(\\d)(x)?"}}, [("1", ""), ("2", "")]),
        ({"$regexFindAll": {"input": "xyz", "regex": "a"}}, []),
        ({"$regexFindAll": {"input": 5}}, []),
        ({"$regexFindAll": 5}, []),
        # Empty matches advance the search, so the operator always ends.
        ({"$regexFindAll": {"input": "baa", "regex": "a*"}},
         [found("", 0, []), found("aa", 1, []), found("", 3, [])]),
        ({"$regexFindAll": {"input": "é", "regex": ""}}, [found("", 0, []), found("", 2, [])]),
        ({"$regexFindAll": {"input": "", "regex": "a*"}}, [found("", 0, [])]),
        ({"$regexMatch": {"input": "abc", "regex": "B", "options": "i"}}, True),
        ({"$regexMatch": {"input": "abc", "regex": "B"}}, False),
        ({"$regexMatch": {"input": "a b", "regex": "a b # c", "options": "x"}}, False),
        ({"$regexMatch": {"input": "ab", "regex": "a b # c", "options": "x"}}, True),
        ({"$regexMatch": {"input": "abc", "regex": "a" * 1025}}, False),  # over the limit
        ({"$regexMatch": {"input": "aaa", "regex": "(a+)+"}}, False),  # nested quantifiers
        ({"$regexMatch": {"input": "abc", "regex": "("}}, False),  # neither engine accepts it
        ({"$regexMatch": {"input": "ab", "regex": "(?<=a)b"}}, True),
        ({"$regexMatch": {"input": 5, "regex": "5"}}, False),
        ({"$regexMatch": {"input": "abc"}}, True),
        ({"$regexMatch": {"input": "abc", "regex": 5}}, Raises(TypeError)),
        ({"$regexMatch": "abc"}, False),
    ],
)
def test_regular_expressions(expr, expected):
    check(lambda: resolve_expr({}, expr), expected)


def test_find_all_over_a_long_text_of_empty_matches():
    text = "b" * 200_000
    result = resolve_expr({"t": text}, {"$regexFindAll": {"input": "$t", "regex": "a*"}})
    assert len(result) == 200_001
    assert result[-1] == found("", 200_000, [])
