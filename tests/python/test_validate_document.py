"""validate_document: the shortcuts around the schema check and the texts of its failures."""

import pytest

from nimbat._nimbat_core import ValidationError, validate_document

UNCONVERTIBLE = {1: "int key", "s": {2}}  # would fail any conversion to BSON


@pytest.mark.parametrize("schema", [None, {}, 0, "", [], 0.0, False])
def test_empty_or_false_schemas_accept_without_converting(schema):
    assert validate_document(UNCONVERTIBLE, schema) is None


@pytest.mark.parametrize("schema", [[1], "x", 1, True, ("required",)])
def test_truthy_schemas_that_are_not_dicts_are_refused(schema):
    with pytest.raises(ValidationError) as info:
        validate_document({"a": 1}, schema)
    assert info.value.args == ("schema must be a dict",)


@pytest.mark.parametrize(
    "doc, schema, message",
    [
        ({"a": 1}, {"required": ["a"], "properties": {"a": {"bsonType": "int"}}}, None),
        ({"a": 1}, {"$jsonSchema": {"required": ["b"]}}, None),  # the wrapper is not unwrapped
        ({"a": 1}, {"title": "not a keyword"}, None),
        ({"a": 1}, {"minProperties": 3}, "Validation failed: Document has 1 properties, minimum is 3"),
        ({"a": 1}, {"required": ["b"]}, "Validation failed at 'b': Required field 'b' is missing"),
        ({"a": [1]}, {"properties": {"a": {"items": {"bsonType": "string"}}}},
         "Validation failed at 'a[0]': Expected type string, got int"),
        ({"a": {"b": "x"}}, {"properties": {"a": {"properties": {"b": {"bsonType": "int"}}}}},
         "Validation failed at 'a.b': Expected type int, got string"),
    ],
)
def test_schema_check(doc, schema, message):
    if message is None:
        assert validate_document(doc, schema) is None
        return
    with pytest.raises(ValidationError) as info:
        validate_document(doc, schema)
    assert info.value.args == (message,)


def test_conversion_errors_propagate():
    with pytest.raises(TypeError):
        validate_document({1: "a"}, {"required": ["a"]})
    with pytest.raises(OverflowError):
        validate_document({"a": 2**70}, {"required": ["a"]})


def test_the_document_must_be_a_dict_before_the_schema_is_looked_at():
    class Loud:
        def __bool__(self):
            raise AssertionError("the schema was looked at")

    for doc in ([("a", 1)], None):
        with pytest.raises(TypeError, match="^argument 'doc': "):
            validate_document(doc, Loud())


def test_truth_test_errors_of_the_schema_propagate():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        validate_document({}, Bad())
