"""Index-key text: sortable_encode, invert_encoded, encode_index_key, encode_index_key_prefix."""

import math
import random
import struct
from decimal import Decimal

import pytest

import bson
from nimbat._nimbat_core import (
    ObjectId,
    encode_index_key,
    encode_index_key_prefix,
    invert_encoded,
    sortable_encode,
)

OID = ObjectId("65a1b2c3d4e5f60718293a4b")


@pytest.mark.parametrize(
    "value, key",
    [
        (None, "00"),
        (False, "30"),
        (True, "31"),
        (0, "18000000000000000"),
        (0.0, "18000000000000000"),
        (-0.0, "17fffffffffffffff"),
        (1, "1bff0000000000000"),
        (-1, "1400fffffffffffff"),
        (2.5, "1c004000000000000"),
        (-2.5, "13ffbffffffffffff"),
        (math.inf, "1fff0000000000000"),
        (-math.inf, "1000fffffffffffff"),
        ("", "2"),
        ("abc", "2616263"),
        ("ab", "26162"),
        ("é", "2c3a9"),
        ("1.5", "2312e35"),  # a numeric text is a text
        ({"b": 1, "a": [1, 2]}, "27b2261223a205b312c20325d2c202262223a20317d"),
        ([1, "x"], "25b312c202278225d"),
        (OID, "1565a1b2c3d4e5f60718293a4b"),
        (10**400, "2" + "31" + "30" * 400),
        (bson.Int64(1), "1bff0000000000000"),
        (Decimal("2.5"), "1c004000000000000"),
        (2**53 + 1, sortable_encode(float(2**53))),  # rounded to the nearest float
        ((1, "x"), "25b312c202278225d"),  # JSON text of a tuple
        ("\udc80", "2" + '"\\udc80"'.encode().hex()),  # not UTF-8 encodable: its JSON text
    ],
)
def test_sortable_encode(value, key):
    result = sortable_encode(value)
    assert type(result) is str and result == key


@pytest.mark.parametrize("value", [b"x", bson.ObjectId(), {"a": b"x"}, {1: 1, "a": 2}])
def test_values_json_cannot_write_raise_its_error(value):
    with pytest.raises(TypeError):
        sortable_encode(value)


def test_circular_values_raise_json_error():
    a = []
    a.append(a)
    with pytest.raises(ValueError, match="Circular reference"):
        sortable_encode(a)


def test_a_dict_and_its_json_text_share_a_key():
    assert sortable_encode({"a": 1}) == sortable_encode('{"a": 1}') == "27b2261223a20317d"


def test_number_keys_follow_the_ieee_total_order():
    rng = random.Random(7)
    values = [-math.inf, math.inf, -0.0, 0.0, 5e-324, -5e-324, 1e308, -1e308, 1, -1, 2**63]
    values += [struct.unpack("<d", rng.randbytes(8))[0] for _ in range(300)]
    values = [v for v in values if not math.isnan(v)]
    by_key = sorted(values, key=sortable_encode)
    assert by_key == sorted(values, key=lambda v: (v, math.copysign(1, v)))


def test_keys_order_across_types_and_within_texts():
    ordered = [None, -1, 0, 1, "", "a", "ab", "b", "é", False, True]
    assert sorted(reversed(ordered), key=sortable_encode) == ordered


def test_invert_encoded():
    assert invert_encoded("1bff0000000000000") == "e400fffffffffffff"
    assert invert_encoded("AB|x") == "AB|x"
    assert invert_encoded("0123456789abcdef") == "fedcba9876543210"
    assert invert_encoded("é1") == "ée"  # non-ASCII characters are kept whole
    assert invert_encoded(sortable_encode(OID)) == "ea9a5e4d3c2b1a09f8e7d6c5b4"
    for key in ("00", "30", "31", "2616263"):
        assert invert_encoded(invert_encoded(key)) == key
    with pytest.raises(TypeError, match="^argument 's': "):
        invert_encoded(b"12")


@pytest.mark.parametrize(
    "values, doc_id, directions, key",
    [
        (["abc", 1], "doc1", [1, -1], "2616263|e400fffffffffffff|doc1"),
        (["abc", 1, None], "doc1", [1, -1], "2616263|e400fffffffffffff|doc1"),  # shorter list decides
        (["abc"], "doc1", [1, -1], "2616263|doc1"),
        ([], "doc1", [], "doc1"),
        ([None, False, True], "x|y", [-1, -1, 0], "ff|cf|31|x|y"),  # the id is copied as given
        ([1, 1, 1, 1], "d", [2, -2, True, -1], "1bff0000000000000|1bff0000000000000|1bff0000000000000|e400fffffffffffff|d"),
    ],
)
def test_encode_index_key(values, doc_id, directions, key):
    assert encode_index_key(values, doc_id, directions) == key


def test_encode_index_key_prefix():
    assert encode_index_key_prefix(["abc"], [1]) == "2616263|"
    assert encode_index_key_prefix([], []) == "|"
    assert encode_index_key_prefix(["abc", 1], [1, -1]) == "2616263|e400fffffffffffff|"
    assert encode_index_key(["abc", 1, 2], "d", [1, -1, 1]).startswith(
        encode_index_key_prefix(["abc", 1], [1, -1])
    )


def test_descending_parts_sort_in_reverse():
    texts = ["a", "ab", "b"]
    asc = sorted(texts, key=lambda t: encode_index_key([t], "id", [1]))
    desc = sorted(texts, key=lambda t: encode_index_key([t], "id", [-1]))
    assert asc == ["ab", "a", "b"]  # "|" sorts above every digit
    assert desc == ["b", "ab", "a"]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: encode_index_key(["a"], "d", [1.0]), TypeError, None),
        (lambda: encode_index_key(["a"], "d", ["1"]), TypeError, None),
        (lambda: encode_index_key(["a"], "d", [2**40]), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: encode_index_key(["a"], "d", [-(2**70)]), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: encode_index_key(("a",), "d", [1]), TypeError, "argument 'field_values': "),
        (lambda: encode_index_key(["a"], 5, [1]), TypeError, "argument 'doc_id': "),
        (lambda: encode_index_key(("a",), 5, (1,)), TypeError, "argument 'field_values': "),
        (lambda: encode_index_key(["a"], "d", (1,)), TypeError, "argument 'directions': "),
        (lambda: encode_index_key_prefix(["a"], None), TypeError, "argument 'directions': "),
        (lambda: encode_index_key([b"x"], "d", [1]), TypeError, None),
    ],
)
def test_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text)
    if error is OverflowError or text is None:
        assert not str(info.value).startswith("argument")


def test_list_subclasses_and_lists_that_change_under_the_encoder():
    class L(list):
        pass

    assert encode_index_key(L(["abc"]), "d", L([1])) == "2616263|d"
    values = ["a", "b", "c"]

    class Shrinking:
        def __float__(self):
            values.clear()
            return 1.0

    values[0] = Shrinking()
    assert encode_index_key(values, "d", [1, 1, 1]) == "1bff0000000000000|d"
