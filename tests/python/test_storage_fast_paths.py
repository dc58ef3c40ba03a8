"""The storage-layer fast paths: scanning a cursor of BSON records with a filter, writing and
updating batches into a write target, and the single-document helpers."""

import bson
import pytest

from nimbat._nimbat_core import (
    ObjectId,
    batch_insert,
    batch_update,
    cursor_get_doc,
    doc_to_bson,
    match_doc,
    scan_and_filter,
    scan_and_filter_batch,
)


class Cursor:
    """The package's scan cursor: next() gives 0 while a record is current."""

    def __init__(self, docs=(), raw=None, statuses=None):
        self.values = list(raw) if raw is not None else [doc_to_bson(d) for d in docs]
        self.statuses = statuses
        self.at = -1
        self.next_calls = 0
        self.value_calls = 0

    def next(self):
        self.next_calls += 1
        if self.statuses is not None:
            return self.statuses.pop(0)
        self.at += 1
        return 0 if self.at < len(self.values) else 1

    def get_value(self):
        self.value_calls += 1
        return self.values[self.at]


class Target(dict):
    """A write target: records by key, in the order of assignment."""

    def __setitem__(self, key, value):
        assert type(key) is str and type(value) is bytes
        super().__setitem__(key, value)


DOCS = [{"_id": i, "x": i % 2, "s": f"v{i}"} for i in range(10)]


def test_scan_and_filter():
    assert scan_and_filter(Cursor(DOCS), {"x": 1}) == [d for d in DOCS if d["x"] == 1]
    assert scan_and_filter(Cursor(DOCS), {}) == DOCS
    assert scan_and_filter(Cursor(DOCS), {"x": {"$gt": 5}}) == []


def test_scan_ends_at_the_first_nonzero_status():
    cursor = Cursor(DOCS, statuses=[1])
    assert scan_and_filter(cursor, {}) == [] and cursor.value_calls == 0
    cursor = Cursor(DOCS, statuses=[True])  # True counts as 1
    assert scan_and_filter(cursor, {}) == [] and cursor.value_calls == 0
    cursor = Cursor(DOCS, statuses=[-7])
    assert scan_and_filter(cursor, {}) == []


@pytest.mark.parametrize(
    "status, error, text",
    [
        ("0", TypeError, "'str' object is not an instance of 'int'"),
        (0.0, TypeError, "'float' object is not an instance of 'int'"),
        (None, TypeError, "'None' is not an instance of 'int'"),
        (2**31, OverflowError, "out of range integral type conversion attempted"),
        (-(2**31) - 1, OverflowError, "out of range integral type conversion attempted"),
        (2**80, OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_scan_status_must_be_a_32_bit_int(status, error, text):
    with pytest.raises(error) as info:
        scan_and_filter(Cursor(DOCS, statuses=[status]), {})
    assert str(info.value) == text


def test_scan_value_must_be_bytes():
    with pytest.raises(TypeError) as info:
        scan_and_filter(Cursor(raw=[bytearray(doc_to_bson({"a": 1}))]), {})
    assert str(info.value) == "'bytearray' object is not an instance of 'bytes'"
    with pytest.raises(ValueError):
        scan_and_filter(Cursor(raw=[b"\x05\x00\x00"]), {})


def test_scan_errors_propagate():
    class Failing(Cursor):
        def get_value(self):
            raise KeyError("gone")

    with pytest.raises(KeyError):
        scan_and_filter(Failing(DOCS), {})
    with pytest.raises(ValueError, match=r"unknown query operator: \$bad"):
        scan_and_filter(Cursor(DOCS), {"x": {"$bad": 1}})
    with pytest.raises(TypeError, match=r"^argument 'query': "):
        scan_and_filter(Cursor(DOCS), [])


def test_scan_and_filter_batch_continues_where_it_stopped():
    docs = [{"_id": i, "m": i < 5 or i > 7} for i in range(10)]  # 7 records match, three do not
    cursor = Cursor(docs)
    batches = [scan_and_filter_batch(cursor, {"m": True}, 2) for _ in range(5)]
    ids = [[d["_id"] for d in b] for b in batches]
    assert ids == [[0, 1], [2, 3], [4, 8], [9], []]
    matching = Cursor([{"_id": i} for i in range(5)])
    sizes = [len(scan_and_filter_batch(matching, {}, batch_size=2)) for _ in range(3)]
    assert sizes == [2, 2, 1]


def test_scan_and_filter_batch_sizes():
    cursor = Cursor(DOCS)
    assert scan_and_filter_batch(cursor, {}, 0) == [] and cursor.next_calls == 0
    assert len(scan_and_filter_batch(Cursor([{"_id": i} for i in range(150)]), {})) == 100
    with pytest.raises(TypeError, match=r"^argument 'batch_size': "):
        scan_and_filter_batch(Cursor(DOCS), {}, None)
    with pytest.raises(OverflowError):
        scan_and_filter_batch(Cursor(DOCS), {}, -1)


def test_batch_insert():
    target = Target()
    oid = ObjectId()
    docs = [{"_id": 7, "a": 1}, {"_id": "k", "b": [1, 2]}, {"_id": oid}]
    assert batch_insert(target, docs) is None
    assert list(target) == ["7", "k", str(oid)]
    assert [cursor_get_doc(v) for v in target.values()] == docs
    assert target["7"] == bson.encode({"_id": 7, "a": 1})


def test_batch_insert_keeps_what_it_wrote_before_an_error():
    target = Target()
    with pytest.raises(TypeError) as info:
        batch_insert(target, [{"_id": 1}, 42, {"_id": 2}])
    assert str(info.value) == "'int' object is not an instance of 'dict'"
    assert list(target) == ["1"]
    target = Target()
    with pytest.raises(RuntimeError, match="^document missing _id$"):
        batch_insert(target, [{"_id": 1}, {"a": 1}])
    assert list(target) == ["1"]
    with pytest.raises(TypeError, match=r"^argument 'docs': "):
        batch_insert(target, ({"_id": 1},))


def test_batch_insert_errors_of_the_target_propagate():
    class Full:
        def __setitem__(self, key, value):
            raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        batch_insert(Full(), [{"_id": 1}])


def test_batch_insert_stops_at_the_list_length_it_started_with():
    docs = [{"_id": 0}]

    class Growing(Target):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            docs.append({"_id": len(docs)})

    target = Growing()
    batch_insert(target, docs)
    assert list(target) == ["0"]


def test_batch_update():
    docs = [{"_id": i, "n": i} for i in range(3)]
    target = Target()
    assert batch_update(target, docs, {"$inc": {"n": 10}, "$set": {"t": True}}) == 3
    assert docs == [{"_id": i, "n": i + 10, "t": True} for i in range(3)]
    assert [cursor_get_doc(target[str(i)]) for i in range(3)] == docs
    assert batch_update(target, [], 5) == 0  # the update is not looked at
    docs = [{"_id": 1, "g": [1, 5]}]
    batch_update(target, docs, {"$set": {"g.$[e]": 0}}, array_filters=[{"e": {"$gt": 2}}])
    batch_update(target, docs, {"$set": {"g.$": 9}}, query={"g": 1})
    assert docs == [{"_id": 1, "g": [9, 0]}]


def test_batch_update_keeps_what_it_did_before_an_error():
    docs = [{"_id": 1, "n": 1}, {"_id": 2, "n": "x"}, {"_id": 3, "n": 3}]
    target = Target()
    with pytest.raises(TypeError):
        batch_update(target, docs, {"$inc": {"n": 1}})
    assert docs == [{"_id": 1, "n": 2}, {"_id": 2, "n": "x"}, {"_id": 3, "n": 3}]
    assert list(target) == ["1"]
    with pytest.raises(RuntimeError, match="^document missing _id$"):
        batch_update(target, [{"_id": 5}], {"$unset": {"_id": 1}})
    with pytest.raises(TypeError, match=r"^argument 'array_filters': "):
        batch_update(target, docs, {}, array_filters={})
    with pytest.raises(TypeError, match=r"^argument 'query': "):
        batch_update(target, docs, {}, query=[])
    with pytest.raises(TypeError):
        batch_update(target, docs, {}, None)  # keyword-only


def test_single_document_helpers():
    assert match_doc({"a": 1}, {}) is True
    assert match_doc({}, {}) is True
    assert match_doc({"a": 1}, {"a": 2}) is False
    with pytest.raises(TypeError, match=r"^argument 'query': "):
        match_doc({}, [])
    raw = doc_to_bson({"_id": 1, "a": [1, {"b": None}]})
    assert type(raw) is bytes and raw == bson.encode({"_id": 1, "a": [1, {"b": None}]})
    assert cursor_get_doc(raw + b"trailing") == {"_id": 1, "a": [1, {"b": None}]}
    with pytest.raises(TypeError) as info:
        cursor_get_doc(bytearray(raw))
    assert str(info.value) == "'bytearray' object is not an instance of 'bytes'"
    with pytest.raises(ValueError):
        cursor_get_doc(b"\x01")
    with pytest.raises(TypeError, match=r"^argument 'doc': "):
        doc_to_bson([])

    class Raw(bytes):
        pass

    assert cursor_get_doc(Raw(raw)) == {"_id": 1, "a": [1, {"b": None}]}
