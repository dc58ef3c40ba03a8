"""Argument binding and conversion errors of entry points.

Binding runs before any body, so names whose bodies are not available yet still bind exactly
as specified; their calls here fail in binding (TypeError) before the body could run.
"""

import pytest

import nimbat._nimbat_core as core


class Index:
    """An object that converts to an int through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BrokenIndex:
    def __index__(self):
        raise TypeError("no index here") from KeyError("root cause")


# (call, exception type, exact message)
BINDING_CASES = [
    (lambda: core.apply_update({}), TypeError, "apply_update() missing 1 required positional argument: 'update'"),
    (lambda: core.apply_update(), TypeError,
     "apply_update() missing 2 required positional arguments: 'doc' and 'update'"),
    (lambda: core.encode_index_key(), TypeError,
     "encode_index_key() missing 3 required positional arguments: 'field_values', 'doc_id', and 'directions'"),
    (lambda: core.apply_update({}, {}, None), TypeError,
     "apply_update() takes 2 positional arguments but 3 were given"),
    (lambda: core.encode_reply(1, 2, [], 0, 0, 0, 9), TypeError,
     "encode_reply() takes from 3 to 6 positional arguments but 7 were given"),
    (lambda: core.apply_update({}, {}, arrayfilters=None), TypeError,
     "apply_update() got an unexpected keyword argument 'arrayfilters'"),
    (lambda: core.get_value({}, "a", doc={}), TypeError, "get_value() got multiple values for argument 'doc'"),
    (lambda: core.lookup_stage([], {}), TypeError,
     "lookup_stage() missing 1 required positional argument: 'collection_getter'"),
    (lambda: core.UpdateResult(1), TypeError,
     "UpdateResult() missing 1 required positional argument: 'modified_count'"),
    (lambda: core.InsertResult(1, 2), TypeError, "InsertResult() takes 1 positional argument but 2 were given"),
    (lambda: core.InsertResult(ids=1), TypeError, "InsertResult() got an unexpected keyword argument 'ids'"),
    (lambda: core.ReadWriteLock(1), TypeError, "ReadWriteLock() takes 0 positional arguments but 1 was given"),
    (lambda: core.NativeWireServer(*range(12)), TypeError,
     "NativeWireServer() missing 1 required positional argument: 'sync_mgr'"),
    (lambda: core.LastWriteResult("insert"), TypeError,
     "LastWriteResult() takes 0 positional arguments but 1 was given"),
    # conversions: TypeError gets the argument prefix, OverflowError passes unchanged
    (lambda: core.DeleteResult(1.5), TypeError,
     "argument 'deleted_count': 'float' object cannot be interpreted as an integer"),
    (lambda: core.DeleteResult("3"), TypeError,
     "argument 'deleted_count': 'str' object cannot be interpreted as an integer"),
    (lambda: core.UpdateResult(1, None), TypeError,
     "argument 'modified_count': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: core.DeleteResult(2**63), OverflowError, None),
    (lambda: core.UpdateResult(-(2**63) - 1, 0), OverflowError, None),
]


@pytest.mark.parametrize("call, exc_type, message", BINDING_CASES)
def test_binding_and_conversion_errors(call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    else:
        assert not str(info.value).startswith("argument '")


def test_arguments_bind_by_keyword_and_keyword_only_parameters_refuse_positions():
    r = core.UpdateResult(modified_count=2, matched_count=5, upserted_id="x")
    assert (r.matched_count, r.modified_count, r.upserted_id) == (5, 2, "x")
    # keyword-only parameters are reached by keyword
    assert core.apply_update({}, {}, array_filters=None, query=None) is None
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        core.batch_update(None, [], {}, None)


def test_integer_conversion_accepts_bool_and_index_objects():
    assert core.DeleteResult(True).deleted_count == 1
    assert core.DeleteResult(Index(7)).deleted_count == 7
    assert core.UpdateResult(2**63 - 1, -(2**63)).modified_count == -(2**63)


def test_prefixed_type_error_keeps_the_original_cause():
    with pytest.raises(TypeError) as info:
        core.DeleteResult(BrokenIndex())
    assert str(info.value) == "argument 'deleted_count': no index here"
    assert isinstance(info.value.__cause__, KeyError)


def test_conversion_errors_leave_nothing_behind():
    # A failed constructor creates no object and a later good call works.
    with pytest.raises(TypeError):
        core.UpdateResult("a", 1)
    assert core.UpdateResult(1, 1).matched_count == 1


def test_exact_bool_parameters_refuse_ints_and_change_nothing(tmp_path):
    client = core.TarnLocalClient(str(tmp_path / "db"))
    try:
        coll = client.get_db("app").collection("items")
        for flag in (1, 0, None, "yes"):
            with pytest.raises(TypeError) as info:
                coll.insert_one({"a": 1}, internal=flag)
            assert str(info.value).startswith("argument 'internal': "), str(info.value)
            assert "'bool'" in str(info.value)
        assert coll.count_documents({}) == 0
        coll.insert_one({"a": 1}, internal=False)
        assert coll.count_documents({}) == 1
    finally:
        client.close()
