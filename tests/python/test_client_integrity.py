"""What a hostile or unlucky caller must never get: a collection name that collides with the
engine's own tables, a half-done write inside a transaction, rounded integers, oversized
documents, lost regex flags, a filter the planner cannot serve, or damage read back as data."""

import os
import re

import bson
import pytest

import nimbat._nimbat_core as core

MAX_BSON = 16 * 1024 * 1024


# ---- names the engine keeps for its own tables --------------------------------------------------

RESERVED = ["orders.indexes_metadata", "logs.idx_2024", "a.pfx_b", "a.ftx_b", "__oplog_d_orders",
            "__users"]


@pytest.mark.parametrize("name", RESERVED)
def test_reserved_names_are_refused_as_collections(client, name):
    db = client.get_db("d")
    orders = db.collection("orders")
    orders.create_index("k")
    orders.insert_one({"_id": 1, "k": 7})
    text = "collection name is reserved for the engine's own tables: " + '"' + name + '"'

    with pytest.raises(core.NamespaceError) as raised:
        db.create_collection(name)
    assert str(raised.value) == text
    handle = db.collection(name)  # a handle touches no storage
    for call in (lambda: handle.insert_one({"_id": 2}), lambda: handle.find({}),
                 lambda: handle.update_one({}, {"$set": {"x": 1}}, upsert=True),
                 lambda: db.rename_collection("orders", name, False)):
        with pytest.raises(core.NamespaceError, match=re.escape(text)):
            call()
    client.wire_txn_begin()
    with pytest.raises(core.NamespaceError):
        handle.insert_one({"_id": 3})
    client.wire_txn_abort()

    assert db.list_collection_names() == ["orders"]
    assert orders.find({"k": 7}) == [{"_id": 1, "k": 7}]
    assert [i["name"] for i in orders.list_indexes()] == ["k_1"]


def test_another_collections_catalogue_is_not_a_collection(client):
    db = client.get_db("d")
    orders = db.collection("orders")
    orders.create_index("k")
    orders.insert_one({"_id": 1, "k": 7})
    for call in (lambda: db.drop_collection("orders.indexes_metadata"),
                 lambda: db.rename_collection("orders.idx_k_1", "stolen", False)):
        with pytest.raises(RuntimeError, match="Collection not found: orders.i"):
            call()
    assert db.list_collection_names() == ["orders"]
    assert orders.find({"k": 7}) == [{"_id": 1, "k": 7}]
    assert orders.explain({"k": 7})["index_used"] == "k_1"


# ---- a failed step inside a wire transaction ---------------------------------------------------

def test_find_one_and_replace_refused_inside_a_transaction_keeps_the_document(client):
    coll = client.get_db("d").collection("c")
    coll.create_index("k", unique=True)
    coll.insert_many([{"_id": 1, "k": 1}, {"_id": 2, "k": 2}])
    client.wire_txn_begin()
    with pytest.raises(core.DuplicateKeyError):
        coll.find_one_and_replace({"_id": 1}, {"k": 2})
    coll.insert_one({"_id": 3, "k": 3})  # the transaction goes on
    client.wire_txn_commit()
    assert coll.find({}) == [{"_id": 1, "k": 1}, {"_id": 2, "k": 2}, {"_id": 3, "k": 3}]
    assert coll.find({"k": 1}) == [{"_id": 1, "k": 1}]


def test_update_refused_inside_a_transaction_leaves_no_index_rows_behind(client):
    coll = client.get_db("d").collection("c")
    coll.create_index("a", unique=True)
    coll.create_index("b", unique=True)
    coll.insert_many([{"_id": 1, "a": 1, "b": 1}, {"_id": 2, "a": 2, "b": 2}])
    client.wire_txn_begin()
    with pytest.raises(core.DuplicateKeyError):
        coll.update_one({"_id": 2}, {"$set": {"a": 5, "b": 1}})
    client.wire_txn_commit()
    assert coll.find({"a": 2}) == [{"_id": 2, "a": 2, "b": 2}]
    assert coll.find({"a": 5}) == []


# ---- updates ---------------------------------------------------------------------------------

def test_an_upsert_cannot_move_the_filters_id(client):
    coll = client.get_db("d").collection("c")
    with pytest.raises(RuntimeError, match="would modify the immutable field '_id'"):
        coll.update_one({"_id": 50}, {"$set": {"_id": 51}}, upsert=True)
    assert coll.count_documents({}) == 0
    coll.update_one({"_id": 50}, {"$set": {"_id": 50, "a": 1}}, upsert=True)
    assert coll.find({}) == [{"_id": 50, "a": 1}]


def test_integer_updates_are_exact(client):
    coll = client.get_db("d").collection("c")
    coll.insert_one({"_id": 1, "big": bson.Int64(2**53 + 1), "top": bson.Int64(2**63 - 1),
                     "small": 2**31 - 1, "m": bson.Int64(2**53)})
    coll.update_one({"_id": 1}, {"$inc": {"big": 1, "top": -1, "small": 1},
                                 "$max": {"m": bson.Int64(2**53 + 1)}})
    doc = coll.find_one({"_id": 1})
    assert doc == {"_id": 1, "big": 2**53 + 2, "top": 2**63 - 2, "small": 2**31, "m": 2**53 + 1}
    assert type(doc["small"]) is int  # widened, not turned into a float
    with pytest.raises(RuntimeError, match=re.escape(
            "Update error: $inc overflows Int64: Int64(9223372036854775806) + Int64(2)")):
        coll.update_one({"_id": 1}, {"$inc": {"top": bson.Int64(2), "big": 1}})
    assert coll.find_one({"_id": 1}) == doc


def test_find_one_and_replace_refuses_an_update_document_and_keeps_the_found_one(client):
    coll = client.get_db("d").collection("r")
    coll.insert_one({"_id": 1, "a": 1, "b": 2})
    for replacement in ({"$set": {"a": 5}}, {"$inc": {"a": 1}, "c": 3}):
        with pytest.raises(RuntimeError, match=r"replacement can not include \$ operators"):
            coll.find_one_and_replace({"_id": 1}, replacement)
        with pytest.raises(RuntimeError, match=r"replacement can not include \$ operators"):
            coll.find_one_and_replace({"_id": 9}, replacement, upsert=True)
    assert coll.find({}) == [{"_id": 1, "a": 1, "b": 2}]
    # A field that only later starts with "$" is the caller's own document.
    coll.find_one_and_replace({"_id": 1}, {"a": 2, "$note": "kept"})
    assert coll.find_one({"_id": 1}) == {"_id": 1, "a": 2, "$note": "kept"}


def test_find_and_modify_fails_before_writing_when_the_found_document_cannot_be_returned(client):
    # A pattern valid in the store's regex dialect but not for Python's re: the image to return
    # cannot be made, and the call must fail with the document as it was.
    coll = client.get_db("d").collection("rx")
    coll.insert_one({"_id": 1, "n": 0, "r": bson.Regex(r"\p{L}+", "")})
    with pytest.raises(re.error):
        coll.find_one_and_update({"_id": 1}, {"$inc": {"n": 1}})
    with pytest.raises(re.error):
        coll.find_one_and_delete({"_id": 1})
    assert coll.count_documents({}) == 1
    assert coll.aggregate_engine([{"$project": {"n": 1}}]) == [{"_id": 1, "n": 0}]


# ---- documents over the 16 MiB limit ------------------------------------------------------------

def test_documents_over_16_mib_are_refused_on_every_write_path(client):
    coll = client.get_db("d").collection("c")
    coll.create_index("t")
    # {"_id": Int32, "s": string of n bytes} encodes to n + 22 bytes.
    at_limit = {"_id": 1, "s": "x" * (MAX_BSON - 22)}
    over = {"_id": 2, "s": "x" * (MAX_BSON - 21)}
    coll.insert_one(at_limit)
    too_large = re.escape(f"Document too large: {MAX_BSON + 1} bytes, the limit is {MAX_BSON} bytes")
    writes = [
        lambda: coll.insert_one(over),
        lambda: coll.insert_many([{"_id": 3}, over]),
        lambda: coll.update_one({"_id": 1}, {"$set": {"t": 1}}),
        lambda: coll.update_one({"_id": 9}, {"$set": {"s": over["s"]}}, upsert=True),
        lambda: coll.find_one_and_update({"_id": 1}, {"$set": {"t": 1}}),
        lambda: coll.find_one_and_replace({"_id": 1}, {"s": over["s"]}),
    ]
    for write in writes:
        with pytest.raises(RuntimeError, match="Document too large: "):
            write()
    with pytest.raises(RuntimeError, match=too_large):
        coll.insert_one(over)
    client.wire_txn_begin()
    with pytest.raises(RuntimeError, match=too_large):
        coll.insert_one(over)
    client.wire_txn_commit()
    assert [d["_id"] for d in coll.find({}, {"_id": 1})] == [1]
    assert len(coll.find_one({"_id": 1})["s"]) == MAX_BSON - 22


def test_paths_of_a_hundred_thousand_segments_are_refused_not_built(client):
    # Each segment would be one more level of nesting: built, such a value tears down level by
    # level and overflows the stack long before any size or depth check could refuse it.
    coll = client.get_db("d").collection("deep")
    coll.insert_one({"_id": 1, "v": 1})
    path = ".".join(["a"] * 100_000)
    writes = [
        lambda: coll.update_one({"_id": 1}, {"$set": {path: 1}}),
        lambda: coll.update_many({}, {"$push": {path: 1}}),
        lambda: coll.update_one({"_id": 2}, {"$setOnInsert": {path: 1}}, upsert=True),
        lambda: coll.update_one({"_id": 1}, {"$rename": {"v": path}}),
        lambda: coll.find_one_and_update({"_id": 1}, {"$max": {path: 1}}),
    ]
    for write in writes:
        with pytest.raises(RuntimeError, match="nests deeper than 200 levels"):
            write()
    for stage in ({"$addFields": {path: 1}}, {"$set": {path: 1}}):
        with pytest.raises(RuntimeError, match="nests deeper than 200 levels"):
            coll.aggregate_engine([stage])
    # A path as deep as a document may be still works.
    coll.update_one({"_id": 1}, {"$set": {".".join(["b"] * 150): 2}})
    assert list(coll.find_one({"_id": 1}))[:2] == ["_id", "v"]
    assert coll.count_documents({}) == 1


# ---- regular expressions ----------------------------------------------------------------------

def test_regex_flags_are_kept(client):
    coll = client.get_db("d").collection("c")
    coll.insert_many([{"_id": 1, "s": "ABC"}, {"_id": 2, "s": "abc"}, {"_id": 3, "s": "xyz"}])
    assert coll.find({"s": {"$not": {"$regex": "^ab", "$options": "i"}}}) == [{"_id": 3, "s": "xyz"}]
    flagged = bson.Regex("^ab", "i")  # PyMongo keeps the flags as re.IGNORECASE
    assert isinstance(flagged.flags, int)
    assert [d["_id"] for d in coll.find({"s": {"$regex": flagged}})] == [1, 2]
    coll.insert_one({"_id": 4, "r": flagged})
    stored = coll.find_one({"_id": 4})["r"]
    assert stored.pattern == "^ab" and stored.flags & re.IGNORECASE
    assert core.from_bson(core.to_bson({"r": flagged}))["r"].flags & re.IGNORECASE


def test_damaged_bson_says_what_is_wrong():
    damaged = bytearray(bson.encode({"a": "hello"}))
    damaged[4] = 0x7E
    with pytest.raises(ValueError) as raised:
        core.from_bson(bytes(damaged))
    assert str(raised.value) == 'BSON decode error: unknown element type 0x7e for field "a"'


# ---- planning ----------------------------------------------------------------------------------

def test_vector_filter_gets_the_vector_plan_beside_other_indexes(client):
    coll = client.get_db("d").collection("c")
    coll.create_index({"v": 1}, index_type="vectorSearch",
                      vector_options={"dimensions": 2, "metric": "euclidean",
                                      "indexing_method": "flat"})
    coll.create_index("cat")
    coll.insert_many([{"_id": i, "v": [float(i), 0.0], "cat": "odd" if i % 2 else "even"}
                      for i in range(10)])
    query = {"v": {"$vector": [3, 0], "$k": 3}, "cat": "odd"}
    assert coll.explain(query)["index_used"] == "v_1"
    # The three nearest are 2, 3 and 4; the rest of the filter keeps 3.
    assert [d["_id"] for d in coll.find(query)] == [3]


def test_declared_2dsphere_over_plain_keys_is_a_btree_index(client):
    coll = client.get_db("d").collection("c")
    coll.insert_many([{"_id": i, "a": i % 3} for i in range(6)])
    assert coll.create_index({"a": 1}, index_type="twoDSphere") == "a_1"
    coll.insert_one({"_id": 6, "a": 1})
    coll.delete_one({"_id": 4})
    assert coll.explain({"a": 1})["index_used"] == "a_1"
    assert [d["_id"] for d in coll.find({"a": 1})] == [1, 6]


# ---- damage in the file ------------------------------------------------------------------------

def test_a_damaged_page_is_an_error_never_fewer_documents(tmp_path):
    marker = "QZ" * 1000
    c = core.TarnLocalClient(str(tmp_path))
    coll = c.get_db("d").collection("c")
    coll.insert_many([{"_id": i, "pad": marker} for i in range(200)], internal=True)
    c.close()
    del coll, c

    path = os.path.join(tmp_path, "data.tarn")
    with open(path, "rb") as f:
        data = bytearray(f.read())
    needle = marker.encode()
    pages = {pos // 4096 for pos in (m.start() for m in re.finditer(re.escape(needle), data))}
    assert pages
    for page in pages:
        data[page * 4096:(page + 1) * 4096] = b"\xff" * 4096
    with open(path, "wb") as f:
        f.write(data)

    c = core.TarnLocalClient(str(tmp_path))
    try:
        coll = c.get_db("d").collection("c")
        for read in (lambda: coll.count_documents({}), lambda: coll.find({}),
                     lambda: coll.find({"pad": marker}), lambda: coll.find_one({"pad": "none"})):
            with pytest.raises(RuntimeError, match="corrupted"):
                read()
    finally:
        c.close()


def test_index_rows_follow_updates_that_keep_or_change_the_indexed_bytes(client):
    # Each update either leaves every index row as it is or must rewrite the rows whose stored
    # bytes change, down to a double's sign of zero, an integer's kind, a decimal's exponent and
    # a subdocument's field order; verify() compares every row with the document it stands for.
    coll = client.get_db("d").collection("rows")
    coll.create_index("v")
    coll.create_index([("s.x", 1), ("w", -1)])
    coll.create_index("tags")
    coll.create_index({"p": 1}, {"partial_filter_expression": {"p": {"$gt": 0}}})
    coll.create_index("u", unique=True)
    coll.insert_many([
        {"_id": 0.0, "v": 0.0, "s": {"x": 1, "y": 2}, "w": 1, "tags": ["a"], "p": 1, "u": 1},
        {"_id": 2, "v": 5, "s": {"x": 1}, "w": 2, "tags": [], "p": 0, "u": 2},
        {"_id": "k", "v": bson.Decimal128("1.0"), "s": [{"x": 1}], "tags": "t", "u": 3},
    ])
    # Changes the matcher finds equal rewrite a document only beside another change.
    refused = ({"_id": 0.0}, {"$set": {"_id": -0.0, "other": 4}})  # another key text for _id
    updates = [
        ({}, {"$set": {"other": 1}}),
        ({"_id": 0.0}, {"$set": {"v": -0.0, "other": 2}}),
        ({"_id": 2}, {"$set": {"v": bson.Int64(5)}}),
        ({"_id": "k"}, {"$set": {"v": bson.Decimal128("1.00"), "other": 2}}),
        ({"_id": 0.0}, {"$set": {"s": {"y": 2, "x": 1}, "other": 3}}),
        ({"_id": 2}, {"$set": {"s.x": 1.0}}),
        ({"_id": "k"}, {"$set": {"s.0.z": 1}}),
        ({"_id": 2}, {"$push": {"tags": "b"}}),
        ({"_id": 2}, {"$set": {"p": 4}}),
        ({"_id": 0.0}, {"$set": {"p": -1}}),
        refused,
        ({}, {"$inc": {"other": 1}}),
    ]
    for entry in updates:
        flt, update = entry
        if entry is refused:
            with pytest.raises(RuntimeError, match="would modify the immutable field '_id'"):
                coll.update_many(flt, update)
        else:
            coll.update_many(flt, update)
        report = coll.verify()
        assert (report["valid"], report["errors"]) == (True, []), update
    assert coll.find({"v": bson.Int64(5)}, projection={"_id": 1}) == [{"_id": 2}]
    assert [d["_id"] for d in coll.find({"p": {"$gt": 0}})] == [2]
    assert coll.find_one({"_id": 0.0})["other"] == 4  # 3 before the last increment: the refusal wrote nothing
