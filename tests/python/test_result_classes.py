"""InsertResult, UpdateResult, DeleteResult and the TransactionState enumeration."""

import pytest

import nimbat._nimbat_core as core

TS = core.TransactionState


def test_insert_result_holds_the_very_object_given():
    ids = [1, 2]
    r = core.InsertResult(ids)
    assert r.inserted_ids is ids
    ids.append(3)
    assert r.inserted_ids == [1, 2, 3]
    assert core.InsertResult(inserted_ids=None).inserted_ids is None


def test_update_and_delete_results():
    r = core.UpdateResult(1, 0)
    assert (r.matched_count, r.modified_count, r.upserted_id) == (1, 0, None)
    marker = object()
    assert core.UpdateResult(3, 2, marker).upserted_id is marker
    assert core.DeleteResult(5).deleted_count == 5
    assert type(core.DeleteResult(True).deleted_count) is int


@pytest.mark.parametrize(
    "obj, attribute",
    [(core.InsertResult(1), "inserted_ids"), (core.UpdateResult(1, 1), "matched_count"),
     (core.UpdateResult(1, 1), "upserted_id"), (core.DeleteResult(1), "deleted_count")],
)
def test_result_fields_are_read_only(obj, attribute):
    with pytest.raises(AttributeError):
        setattr(obj, attribute, 9)
    with pytest.raises(AttributeError):
        delattr(obj, attribute)


def test_results_have_no_value_semantics():
    a, b = core.DeleteResult(1), core.DeleteResult(1)
    assert a != b and not (a == b)
    assert repr(a).startswith("<nimbat._nimbat_core.DeleteResult object at ")
    hash(a)  # default identity hash


def test_transaction_state_members_are_single_objects():
    assert TS.ACTIVE is TS.ACTIVE
    assert [TS.NONE, TS.ACTIVE, TS.COMMITTED, TS.ABORTED] == [0, 1, 2, 3]
    assert type(TS.NONE) is TS


@pytest.mark.parametrize("member, text, number", [
    (TS.NONE, "TransactionState.NONE", 0), (TS.ACTIVE, "TransactionState.ACTIVE", 1),
    (TS.COMMITTED, "TransactionState.COMMITTED", 2), (TS.ABORTED, "TransactionState.ABORTED", 3)])
def test_transaction_state_repr_and_int(member, text, number):
    assert repr(member) == text
    assert str(member) == text
    assert int(member) == number and type(int(member)) is int


def test_transaction_state_comparisons():
    class Two:
        def __index__(self):
            return 2

    assert TS.COMMITTED == 2 and 2 == TS.COMMITTED
    assert TS.COMMITTED != 3 and not (TS.COMMITTED == 3)
    assert TS.COMMITTED == Two()
    assert TS.COMMITTED == TS.COMMITTED and TS.COMMITTED != TS.ABORTED
    assert TS.ACTIVE == True and TS.NONE == False  # bools convert to int
    # Objects that do not convert to an int fall back to identity.
    assert TS.COMMITTED != "2" and not (TS.COMMITTED == 2.0)
    with pytest.raises(TypeError):
        TS.ACTIVE < TS.COMMITTED
    with pytest.raises(TypeError):
        TS.ACTIVE < 2


def test_transaction_state_is_unhashable_and_closed():
    with pytest.raises(TypeError):
        hash(TS.ACTIVE)
    with pytest.raises(TypeError):
        {TS.ACTIVE}
    with pytest.raises(TypeError):
        TS()
    with pytest.raises(TypeError):
        TS.NONE = 5
    assert TS.NONE is not None and int(TS.NONE) == 0
