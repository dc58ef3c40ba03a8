"""A collection's oplog and change events from Python: watch, the oplog reader and writer bridges,
compact_oplog, the synchronisation key-value tables and the maintenance methods."""

import gc
import os

import bson
import pytest

import nimbat._nimbat_core as core


@pytest.fixture
def coll(client):
    return client.get_db("d").collection("c")


def drain(stream):
    events = []
    while (event := stream.try_next()) is not None:
        events.append(event)
    return events


# ---- watch -------------------------------------------------------------------------------------

def test_watch_sees_every_later_write_in_commit_order(client, coll):
    coll.insert_one({"_id": 0, "n": 0})
    stream = coll.watch(None)
    assert stream.try_next() is None
    coll.insert_one({"_id": 1, "n": 1})
    coll.update_one({"_id": 1}, {"$set": {"n": 2}})
    coll.find_one_and_replace({"_id": 1}, {"n": 3})  # recorded as a delete and an insert
    coll.delete_one({"_id": 1})
    events = drain(stream)
    assert [e["operationType"] for e in events] == ["insert", "update", "delete", "insert", "delete"]
    assert all(e["documentKey"] == {"_id": 1} and e["ns"] == {"db": "d", "coll": "c"} for e in events)
    first = events[0]
    assert list(first) == ["operationType", "ns", "documentKey", "_ts", "fullDocument"]
    assert first["fullDocument"] == {"_id": 1, "n": 1} and isinstance(first["_ts"], float)
    assert events[1]["fullDocument"] == {"$set": {"n": 2}}
    assert "fullDocument" not in events[2] and "fullDocument" not in events[4]
    assert events[3]["fullDocument"] == {"n": 3, "_id": 1}
    assert [e["_ts"] for e in events] == sorted(e["_ts"] for e in events)


def test_a_batch_publishes_one_event_per_document_to_those_watching_when_it_ran(client, coll):
    other = client.get_db("d").collection("other")
    coll.insert_many([{"_id": i} for i in range(3)])  # written before anyone watches: no event
    stream = coll.watch(None)
    coll.insert_many([{"_id": i, "n": i} for i in range(3, 203)])
    other.insert_many([{"_id": i} for i in range(5)])
    events = drain(stream)
    assert [e["documentKey"]["_id"] for e in events] == list(range(3, 203))
    assert events[-1]["fullDocument"] == {"_id": 202, "n": 202}
    stream.close()
    coll.insert_many([{"_id": 500}])
    assert drain(stream) == []


def test_watch_event_of_an_object_id_document(coll):
    stream = coll.watch([{"$match": {"ignored": True}}])
    oid = coll.insert_one({"when": 1})["inserted_id"]
    event = stream.try_next()
    assert event["documentKey"] == {"_id": oid} and type(event["documentKey"]["_id"]) is core.ObjectId
    assert event["fullDocument"]["_id"] == oid


def test_refused_aborted_and_internal_writes_publish_nothing_and_committed_transactions_do(
        client, coll):
    coll.create_index("u", unique=True)
    coll.insert_one({"_id": 1, "u": 1})
    stream = coll.watch(None)
    with pytest.raises(core.DuplicateKeyError):
        coll.insert_many([{"_id": 2, "u": 2}, {"_id": 3, "u": 1}])
    with pytest.raises(core.DuplicateKeyError):
        coll.insert_one({"_id": 1, "u": 9})
    coll.insert_one({"_id": 4, "u": 4}, internal=True)
    client.wire_txn_begin()
    coll.insert_one({"_id": 5, "u": 5})
    client.wire_txn_commit()
    client.wire_txn_begin()
    coll.insert_one({"_id": 6, "u": 6})
    client.wire_txn_abort()
    assert [e["documentKey"]["_id"] for e in drain(stream)] == [5]
    coll.insert_one({"_id": 7, "u": 7})
    assert [e["documentKey"]["_id"] for e in drain(stream)] == [7]


def test_streams_see_only_their_namespace_through_any_handle(client, coll):
    other_db = client.get_db("e").collection("c")
    other_coll = client.get_db("d").collection("x")
    stream = coll.watch(None)
    other_db.insert_one({"_id": 1})
    other_coll.insert_one({"_id": 2})
    client.get_db("d").collection("c").insert_one({"_id": 3})  # the same collection, another handle
    assert [e["documentKey"]["_id"] for e in drain(stream)] == [3]


def test_closed_stream_keeps_queued_events_and_gets_no_more(coll):
    stream = coll.watch(None)
    coll.insert_one({"_id": 1})
    stream.close()
    coll.insert_one({"_id": 2})
    assert [e["documentKey"]["_id"] for e in drain(stream)] == [1]
    stream.close()
    with pytest.raises(TypeError):
        coll.watch()
    with pytest.raises(TypeError):
        iter(stream)
    # A stream dropped without close leaves nothing behind that slows or breaks later writes.
    for _ in range(3):
        coll.watch(None)
    gc.collect()
    coll.insert_one({"_id": 3})


# ---- oplog reader and writer bridges -----------------------------------------------------------

def test_read_from_after_inserts(coll):
    ids = [coll.insert_one({"_id": i, "v": "x" * i})["inserted_id"] for i in range(3)]
    reader = coll.get_oplog_reader()
    rows = reader.read_from()
    assert [entry["doc_id"] for _, entry in rows] == ids
    keys = [key for key, _ in rows]
    assert keys == sorted(keys) and all(isinstance(k, str) for k in keys)
    entry = rows[1][1]
    assert list(entry) == ["ts", "ns", "op", "doc_id", "payload", "internal"]
    assert (entry["ns"], entry["op"], entry["payload"], entry["internal"]) == ("d.c", "insert", {"_id": 1, "v": "x"},
                                                                              False)
    assert [k for k, _ in reader.read_from(keys[1])] == keys[2:]
    between = keys[0] + "\x00"
    assert [k for k, _ in reader.read_from(between)] == keys[1:]
    assert reader.read_from(keys[2] + "~") == []
    assert reader.read_from(keys[0], skip_internal=False) == rows[1:]
    assert coll.get_oplog() == [entry for _, entry in rows]
    with pytest.raises(TypeError, match="^argument 'checkpoint_key': "):
        reader.read_from(5)


def test_read_from_an_empty_or_missing_oplog(client):
    fresh = client.get_db("d").collection("never")
    assert fresh.get_oplog_reader().read_from() == []
    assert fresh.get_oplog_reader().read_from("0") == []
    assert fresh.get_oplog() == []


def test_object_ids_and_update_fields_come_back_typed(coll):
    oid = coll.insert_one({"a": 1})["inserted_id"]
    coll.update_one({"_id": oid}, {"$set": {"a": 2, "b": 3}})
    insert, update = coll.get_oplog()
    assert type(insert["doc_id"]) is core.ObjectId and insert["doc_id"] == oid
    assert update["op"] == "update" and update["doc_id"] == oid
    assert sorted(update["changed_fields"]) == ["a", "b"]


def test_updates_of_a_wide_document_report_what_changed(coll):
    # Fields are matched by name whether or not they keep their places; a document of many
    # top-level fields is matched through a map, not a walk of the document per field.
    wide = {"_id": 1, **{f"k{i}": i for i in range(20_000)}}
    coll.insert_one(wide)
    assert coll.update_one({"_id": 1}, {"$set": {"k7": 7}})["modified_count"] == 0
    assert coll.update_one({"_id": 1}, {"$set": {"k19999": -1, "new": 1}})["modified_count"] == 1
    # A rename moves a field to the end with the same value: the document still changed.
    assert coll.update_one({"_id": 1}, {"$rename": {"k5": "k5b"}})["modified_count"] == 1
    *_, set_entry, rename_entry = coll.get_oplog()
    assert set_entry["changed_fields"] == ["k19999", "new"]
    assert rename_entry["changed_fields"] == ["k5", "k5b"]
    stored = coll.find_one({"_id": 1})
    assert len(stored) == 20_002 and stored["k19999"] == -1 and stored["k5b"] == 5 and "k5" not in stored


def test_entries_other_writers_store_as_json_are_read(client, coll):
    # An integer beyond the signed 64-bit range comes back as a float rather than making the whole
    # oplog unreadable.
    big = 18446744073709551615
    text = ('{"ts": 5, "ns": "d.c", "op": "insert", "doc_id": {"$oid": "5f1d7a9e8b3c4d2e1f0a9b8c"}, '
            f'"payload": {{"n": {big}}}, "v": 2, "checksum": "abc", "internal": true}}')
    client.sync_kv_put("table:__oplog_.d.c", "00000000000000000001-x", text)
    assert coll.get_oplog_reader().read_from() == []  # internal entries are left out by default
    [(key, entry)] = coll.get_oplog_reader().read_from(skip_internal=False)
    assert key == "00000000000000000001-x"
    assert entry == {"ts": 5.0, "ns": "d.c", "op": "insert", "doc_id": core.ObjectId("5f1d7a9e8b3c4d2e1f0a9b8c"),
                     "payload": {"n": float(big)}, "v": 2, "checksum": "abc", "internal": True}
    assert list(entry) == ["ts", "ns", "op", "doc_id", "payload", "v", "checksum", "internal"]
    assert coll.verify()["valid"] is True


def test_writer_bridge_stamps_the_node_id(coll):
    writer = coll._oplog_w
    assert writer is coll._oplog_w
    assert writer.oplog_uri == "table:__oplog_.d.c"
    assert writer.node_id is None
    writer.node_id = "node-1"
    coll.insert_one({"_id": 1})
    writer.node_id = None
    coll.insert_one({"_id": 2})
    first, second = coll.get_oplog()
    assert first["node_id"] == "node-1" and "node_id" not in second
    with pytest.raises(TypeError, match="^argument 'value': "):
        writer.node_id = 5
    with pytest.raises(AttributeError):
        writer.oplog_uri = "x"
    for cls in (type(writer), type(coll.get_oplog_reader()), type(coll.watch(None))):
        with pytest.raises(TypeError):
            cls()


# ---- compact_oplog -----------------------------------------------------------------------------

def test_compact_oplog_keeps_the_newest_rows(client, coll):
    for i in range(5):
        coll.insert_one({"_id": i})
    assert coll.compact_oplog(7) == 0
    assert coll.compact_oplog(2) == 3
    assert [e["doc_id"] for e in coll.get_oplog()] == [3, 4]
    assert coll.compact_oplog(0) == 2
    assert coll.get_oplog() == []
    assert client.get_db("d").collection("never").compact_oplog(0) == 0
    with pytest.raises(ValueError):
        coll.compact_oplog(-1)
    with pytest.raises(TypeError, match="^argument 'keep': "):
        coll.compact_oplog(1.5)
    coll.insert_one({"_id": 9})
    client.wire_txn_begin()
    with pytest.raises(RuntimeError, match="^compact_oplog is not allowed during an active multi-document"):
        coll.compact_oplog(0)
    client.wire_txn_abort()
    assert len(coll.get_oplog()) == 1


# ---- synchronisation key-value tables ----------------------------------------------------------

def test_sync_kv_tables(client):
    assert client.sync_kv_get("table:ckpt", "k") is None
    client.sync_kv_put("table:ckpt", "k", "v1")
    assert client.sync_kv_get("ckpt", "k") == "v1"
    client.sync_kv_put("ckpt", "k", "v2")
    client.sync_kv_put("ckpt", "a9", "x")
    client.sync_kv_put("ckpt", "a10", "ü")
    assert client.sync_kv_scan("table:ckpt") == [("a10", "ü"), ("a9", "x"), ("k", "v2")]
    client.sync_kv_remove("ckpt", "a9")
    client.sync_kv_remove("ckpt", "missing")
    client.sync_kv_remove("table:nowhere", "missing")
    assert client.sync_kv_scan("ckpt") == [("a10", "ü"), ("k", "v2")]
    assert client.sync_kv_scan("table:never") == []
    with pytest.raises(TypeError, match="^argument 'value': "):
        client.sync_kv_put("ckpt", "k", b"bytes")


def test_sync_kv_methods_refuse_after_close(tmp_path):
    c = core.TarnLocalClient(str(tmp_path / "db"))
    c.close()
    calls = [lambda: c.sync_kv_get("t", "k"), lambda: c.sync_kv_put("t", "k", "v"),
             lambda: c.sync_kv_remove("t", "k"), lambda: c.sync_kv_scan("t"),
             lambda: c.sync_atomic_checkpoint_truncate("t", "k", "v", "o", "s")]
    for call in calls:
        with pytest.raises(RuntimeError, match="^client closed$"):
            call()


def test_checkpoint_truncate_stores_the_checkpoint_and_removes_exactly_the_prefix(client, coll):
    for i in range(3):
        coll.insert_one({"_id": i})
    keys = [k for k, _ in coll.get_oplog_reader().read_from()]
    oplog_uri = coll._oplog_w.oplog_uri
    client.sync_atomic_checkpoint_truncate("table:sync_ckpt", "peer", keys[1], oplog_uri, keys[1])
    assert client.sync_kv_get("table:sync_ckpt", "peer") == keys[1]
    assert [k for k, _ in coll.get_oplog_reader().read_from()] == keys[1:]
    client.sync_atomic_checkpoint_truncate("sync_ckpt", "peer", "later", oplog_uri, keys[2] + "~")
    assert client.sync_kv_get("sync_ckpt", "peer") == "later"
    assert coll.get_oplog() == []
    client.sync_atomic_checkpoint_truncate("sync_ckpt", "other", "x", "table:__oplog_.d.none", "z")
    assert client.sync_kv_scan("sync_ckpt") == [("other", "x"), ("peer", "later")]


# ---- storage_stats, verify, compact ------------------------------------------------------------

def test_storage_stats_of_a_small_fixture(coll):
    empty = {"count": 0, "dataSize": 0, "storageSize": 0, "nindexes": 1, "totalIndexSize": 0,
             "indexSizes": {"_id_": 0}, "storageEngine": {"name": "tarn"}}
    stats = coll.storage_stats()
    assert stats == empty and list(stats) == list(empty)
    coll.insert_one({})
    stats = coll.storage_stats()
    assert (stats["count"], stats["dataSize"], stats["storageSize"]) == (1, 22, 86)
    coll.insert_one({"_id": "x", "s": "hello"})
    coll.create_index("s")
    coll.create_index([("a", 1), ("b", -1)])
    stats = coll.storage_stats()
    size = 22 + len(bson.encode({"_id": "x", "s": "hello"}))
    assert (stats["count"], stats["dataSize"], stats["storageSize"]) == (2, size, size + 128)
    # Each index takes the bytes of its rows: the `_id` index the documents' keys.
    assert stats["nindexes"] == 3 and sorted(stats["indexSizes"]) == ["_id_", "a_1_b_-1", "s_1"]
    assert all(size > 0 for size in stats["indexSizes"].values())
    assert stats["totalIndexSize"] == sum(stats["indexSizes"].values())


def test_verify_and_compact_on_an_intact_collection(client, coll):
    coll.create_index("a")
    for i in range(5):
        coll.insert_one({"_id": i, "a": i % 2})
    coll.update_one({"_id": 1}, {"$set": {"a": 7}})
    coll.delete_one({"_id": 2})
    coll.insert_one({"_id": 2, "a": 5})
    report = coll.verify()
    assert report == {"nrecords": 5, "nIndexes": 2, "valid": True, "errors": [], "warnings": []}
    assert list(report) == ["nrecords", "nIndexes", "valid", "errors", "warnings"]
    assert coll.compact() is None
    assert coll.count_documents({}) == 5
    client.wire_txn_begin()
    with pytest.raises(RuntimeError, match="^listIndexes not supported during multi-document transaction$"):
        coll.verify()
    with pytest.raises(RuntimeError, match="^invalid engine collection access while a multi-document"):
        coll.storage_stats()
    client.wire_txn_abort()


def raw_text(doc):
    """The BSON bytes of a small ASCII-only document as a str, to store it past the write paths."""
    return bson.encode(doc).decode("ascii")


@pytest.mark.parametrize("damage, expected", [
    # a document written past the index upkeep has no index row
    (lambda c: c.sync_kv_put("__db.d.c", "k1", raw_text({"_id": "k1", "a": "z"})), "index 'a_1' lacks a row of document 'k1'"),
    # an index row whose document does not exist
    (lambda c: c.sync_kv_put("__db.d.c.idx_a_1", "bogus-row", "ghost"), "index 'a_1' has a row for a missing document 'ghost'"),
    # a document under another key than its _id
    (lambda c: c.sync_kv_put("__db.d.c", "k2", raw_text({"_id": "k3"})), "document 'k2' is stored under another key"),
    # bytes that are no document
    (lambda c: c.sync_kv_put("__db.d.c", "k4", "not a document"), "document 'k4': "),
    # an oplog row that is no entry
    (lambda c: c.sync_kv_put("__oplog_.d.c", "0-junk", "{}"), "oplog entry '0-junk': "),
])
def test_verify_reports_inconsistencies(client, coll, damage, expected):
    coll.create_index("a")
    coll.insert_one({"_id": "k0", "a": "y"})
    assert coll.verify()["valid"] is True
    damage(client)
    report = coll.verify()
    assert report["valid"] is False
    assert any(e.startswith(expected) for e in report["errors"]), report["errors"]


def test_verify_reports_a_damaged_page_instead_of_raising(tmp_path):
    path = str(tmp_path / "db")
    c = core.TarnLocalClient(path)
    coll = c.get_db("d").collection("c")
    marker = "MARKER-" + "q" * 40
    for i in range(20):
        coll.insert_one({"_id": i, "text": marker})
    assert coll.verify()["valid"] is True
    del coll
    c.close()
    gc.collect()

    file = os.path.join(path, "data.tarn")
    data = bytearray(open(file, "rb").read())
    at = data.find(marker.encode())
    assert at >= 0
    while at >= 0:
        data[at + 10] ^= 0xFF
        at = data.find(marker.encode(), at + 1)
    open(file, "wb").write(bytes(data))

    c = core.TarnLocalClient(path)
    try:
        report = c.get_db("d").collection("c").verify()
        assert report["valid"] is False
        damaged = [e for e in report["errors"] if e.startswith("table '__db.d.c': ")]
        assert damaged and all("does not match" in e for e in damaged), report["errors"]
    finally:
        c.close()
