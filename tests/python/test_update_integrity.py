"""Updates either make the change they report or fail and leave the document as it was: array
positions, refused positional paths and unknown operators, `_id` that cannot change, and pipeline
upserts; in process and over the wire."""

import pytest
from pymongo import ReturnDocument
from pymongo.errors import OperationFailure, WriteError

IMMUTABLE = "Performing an update on the path '_id' would modify the immutable field '_id'"


@pytest.fixture
def coll(client):
    return client.get_db("app").collection("items")


# --- in process --------------------------------------------------------------------------------

@pytest.mark.parametrize("update, after", [
    ({"$set": {"x.5": 9}}, [1, 2, None, None, None, 9]),
    ({"$set": {"x.1": 9}}, [1, 9]),
    ({"$inc": {"x.0": 4}}, [5, 2]),
    ({"$push": {"x.2": 7}}, [1, 2, [7]]),
])
def test_a_position_on_an_array_addresses_the_element(coll, update, after):
    coll.insert_one({"_id": 1, "x": [1, 2]})
    assert coll.update_one({"_id": 1}, update) == {"matched_count": 1, "modified_count": 1}
    assert coll.find_one({"_id": 1}) == {"_id": 1, "x": after}


@pytest.mark.parametrize("update, message", [
    ({"$set": {"x.q": 0}}, "cannot write field 'q' of path 'x.q' into an array"),
    ({"$set": {"x.$[e]": 0}}, "positional path segments"),
    ({"$inc": {"x.$": 1}}, "positional path segments"),
    ({"$set": {"x.$[]": 0}}, "positional path segments"),
    ({"$rename": {"z": "_id"}}, IMMUTABLE),
    ({"$rename": {"_id": "z"}}, IMMUTABLE),
    ({"$rename": {"x.0": "y"}}, "may not be an array element"),
    ({"$set": {"z": 1}, "$foo": {"z": 5}}, "Unknown modifier: $foo"),
])
def test_an_update_that_cannot_be_made_fails_and_writes_nothing(coll, update, message):
    coll.insert_one({"_id": 1, "x": [1, 2], "z": 7})
    with pytest.raises(RuntimeError) as failure:
        coll.update_one({"_id": 1}, update)
    assert message in str(failure.value)
    assert coll.find_one({"_id": 1}) == {"_id": 1, "x": [1, 2], "z": 7}
    # The upsert seed is updated by the same rules.
    with pytest.raises(RuntimeError, match="Update error"):
        coll.update_one({"_id": 2, "x": [1, 2], "z": 7}, update, upsert=True)
    assert coll.count_documents({}) == 1


def test_find_one_and_replace_refuses_another_id(coll):
    coll.insert_one({"_id": 1, "a": 1})
    with pytest.raises(RuntimeError, match=f"find_one_and_replace: Update error: {IMMUTABLE}"):
        coll.find_one_and_replace({"a": 1}, {"_id": 99, "b": 2})
    assert coll.find({}) == [{"_id": 1, "a": 1}]
    # The same `_id`, also as an equal number of another type, is no change of it.
    assert coll.find_one_and_replace({"a": 1}, {"_id": 1.0, "b": 2}) == {"_id": 1, "a": 1}
    assert coll.find({}) == [{"_id": 1, "b": 2}]
    # A hex text names the ObjectId it is stored as.
    hex_id = "65a1b2c3d4e5f60718293a4b"
    coll.insert_one({"_id": hex_id, "c": 1})
    coll.find_one_and_replace({"c": 1}, {"_id": hex_id, "c": 2})
    assert coll.count_documents({"c": 2}) == 1


@pytest.mark.parametrize("query, stored", [
    ({"a.b": 1}, {"a": {"b": 1}, "n": 2}),
    ({"_id.k": 1}, {"_id": {"k": 1}, "n": 2}),
    ({"t.0": 5, "t.1": 6}, {"t": {"0": 5, "1": 6}, "n": 2}),
])
def test_an_upsert_nests_dotted_equalities_so_a_repeat_matches(coll, query, stored):
    for _ in range(2):
        coll.update_one(query, {"$inc": {"n": 1}}, upsert=True)
    (doc,) = coll.find({})
    assert {k: v for k, v in doc.items() if k != "_id" or "_id" in stored} == stored


def test_an_upsert_refuses_an_equality_inside_another(coll):
    with pytest.raises(RuntimeError, match="both paths 'a' and 'a.b' are matched"):
        coll.update_one({"a": 1, "a.b": 2}, {"$set": {"x": 1}}, upsert=True)
    assert coll.count_documents({}) == 0


# --- over the wire -----------------------------------------------------------------------------

def test_wire_updates_write_what_they_report(mongo):
    col = mongo.app.u
    col.insert_many([{"_id": 1, "x": [1, 2, 3]}, {"_id": 2, "x": [1, 2]}, {"_id": 3, "z": 7},
                     {"_id": 4, "r": 0}])

    with pytest.raises(WriteError, match="positional path segments"):
        col.update_one({"_id": 1}, {"$set": {"x.$[e]": 0}}, array_filters=[{"e": {"$gt": 1}}])
    assert col.find_one({"_id": 1}) == {"_id": 1, "x": [1, 2, 3]}

    assert col.update_one({"_id": 2}, {"$set": {"x.5": 9}}).modified_count == 1
    assert col.find_one({"_id": 2}) == {"_id": 2, "x": [1, 2, None, None, None, 9]}

    refused = [
        ({"$rename": {"z": "_id"}}, IMMUTABLE),
        ({"_id": 44, "r": 1}, IMMUTABLE),
        ({"$foo": {"r": 5}}, "Unknown modifier: $foo"),
    ]
    for update, message in refused:
        reply = mongo.app.command({"update": "u", "updates": [{"q": {"_id": {"$in": [3, 4]}},
                                                               "u": update}]})
        assert reply["n"] == 0 and reply["nModified"] == 0, update
        (error,) = reply["writeErrors"]
        assert message in error["errmsg"], update
    assert list(col.find({"_id": {"$in": [3, 4]}})) == [{"_id": 3, "z": 7}, {"_id": 4, "r": 0}]

    # An upsert refuses positional paths too, rather than insert a document without the field.
    for update in ({"$set": {"x.$[e]": 1}}, {"$rename": {"a": "x.$"}}):
        reply = mongo.app.command({"update": "u", "updates": [
            {"q": {"_id": 9, "a": 1}, "u": update, "upsert": True, "arrayFilters": [{"e": 1}]}]})
        assert "upserted" not in reply, update
        assert "positional path segments" in reply["writeErrors"][0]["errmsg"], update
    assert col.find_one({"_id": 9}) is None

    # A replacement that keeps `_id` (or leaves it out) still replaces.
    assert col.replace_one({"_id": 4}, {"_id": 4, "r": 2}).modified_count == 1
    assert col.find_one({"_id": 4}) == {"_id": 4, "r": 2}


def test_wire_pipeline_upserts_insert_the_computed_fields(mongo):
    col = mongo.app.p
    result = col.update_one({"_id": 50}, [{"$set": {"w": 1, "v": {"$add": [1, 2]}}}], upsert=True)
    assert result.upserted_id == 50
    assert col.find_one({"_id": 50}) == {"_id": 50, "w": 1, "v": 3}
    after = col.find_one_and_update({"k": 7}, [{"$set": {"w": 2}}], upsert=True,
                                    return_document=ReturnDocument.AFTER)
    assert after["k"] == 7 and after["w"] == 2
    assert col.count_documents({"k": 7, "w": 2}) == 1


def test_wire_find_and_modify_refuses_another_id(mongo):
    col = mongo.app.f
    col.insert_one({"_id": 1, "a": 1})
    with pytest.raises(OperationFailure, match="immutable field '_id'"):
        col.find_one_and_replace({"_id": 1}, {"_id": 2, "a": 2})
    with pytest.raises(OperationFailure, match="Unknown modifier: \\$foo"):
        col.find_one_and_update({"_id": 1}, {"$foo": {"a": 2}})
    assert list(col.find()) == [{"_id": 1, "a": 1}]
