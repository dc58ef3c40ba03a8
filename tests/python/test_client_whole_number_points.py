"""Whole numbers are coordinates: a location written [-73, 40], or a GeoJSON point of Int32 or
Int64 coordinates, is a point in documents, queries and 2dsphere rows, and $geoNear reads a
whole-number distance as metres. A file of the earlier build, whose 2dsphere indexes left such
points out, gets them at its first open.

The fixture is geo.places of a file of this build, brought back to what the earlier build wrote:
a sparse 2dsphere index on `loc`, the documents below, the 2dsphere rows of the whole-number points
removed (that build gave them none) and the key form recorded as "3"."""

import gzip
import pathlib
import shutil

import pytest
from bson import Int64

import nimbat._nimbat_core as core

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "whole_number_points_of_an_earlier_build.tarn.gz"

# The fixture's documents: {_id: 1, loc: [-73, 40]}, {_id: 2, loc: Point [2, 48]},
# {_id: 3, loc: [-73.5, 40.5]}, {_id: 4, loc: Point [Int64(-73), Int64(41)]}, {_id: 5} (no loc).
NEAR_NEW_YORK = {"$geometry": {"type": "Point", "coordinates": [-73.0, 40.0]}, "$maxDistance": 200000}


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


PLACES = [
    {"_id": "int-pair", "loc": [1, 1]},                          # 157 km from [0, 0]
    {"_id": "int64-point", "loc": point(Int64(2), Int64(0))},    # 222 km
    {"_id": "double-pair", "loc": [0.5, 0.0]},                   # 56 km
    {"_id": "far", "loc": point(18, 0)},                         # 2,001 km
]


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "2dsphere"])
def test_whole_number_points_are_points_in_documents_queries_and_index_rows(client, indexed):
    places = client.get_db("geo").collection("places")
    if indexed:
        places.create_index({"loc": "2dsphere"})
    places.insert_many(PLACES)
    near = {"$near": {"$geometry": point(0, 0), "$maxDistance": 500000}}
    assert [d["_id"] for d in places.find({"loc": near})] == ["double-pair", "int-pair", "int64-point"]
    assert places.explain({"loc": near})["index_used"] == ("loc_2dsphere" if indexed else None)
    within = {"$geoWithin": {"$geometry": {"type": "Polygon", "coordinates": [[[0, -1], [3, -1], [3, 2], [0, 2],
                                                                            [0, -1]]]}}}
    assert sorted(d["_id"] for d in places.find({"loc": within})) == ["double-pair", "int-pair", "int64-point"]
    found = places.aggregate_engine([{"$geoNear": {"near": [0, 0], "key": "loc", "distanceField": "d",
                                                   "maxDistance": 500000, "distanceMultiplier": 1}}])
    assert [d["_id"] for d in found] == ["double-pair", "int-pair", "int64-point"]
    assert 157000 < found[1]["d"] < 158000
    assert [d["_id"] for d in places.aggregate_engine([{"$geoNear": {
        "near": point(0, 0), "key": "loc", "distanceField": "d", "minDistance": 100000, "maxDistance": 200000}}])] \
        == ["int-pair"]


def test_a_non_sparse_2dsphere_index_takes_whole_number_points(client):
    places = client.get_db("geo").collection("places")
    places.insert_one({"_id": 1, "loc": [-73, 40]})
    assert places.create_index({"loc": "2dsphere"}) == "loc_2dsphere"
    places.insert_one({"_id": 2, "loc": point(Int64(-73), 41)})
    assert [d["_id"] for d in places.find({"loc": {"$near": NEAR_NEW_YORK}})] == [1, 2]


@pytest.fixture
def earlier_file(tmp_path):
    with gzip.open(FIXTURE) as packed, open(tmp_path / "data.tarn", "wb") as out:
        shutil.copyfileobj(packed, out)
    return tmp_path


def test_the_2dsphere_indexes_of_an_earlier_file_take_its_whole_number_points_at_the_first_open(earlier_file):
    with core.TarnLocalClient(str(earlier_file)) as client:
        places = client.get_db("geo").collection("places")
        explained = places.explain({"loc": {"$near": NEAR_NEW_YORK}})
        assert explained["index_used"] == "loc_2dsphere"
        assert [d["_id"] for d in places.find({"loc": {"$near": NEAR_NEW_YORK}})] == [1, 3, 4]
        assert explained["execution_stats"]["index_entries_examined"] == 3
        assert [d["_id"] for d in places.find({"loc": {"$geoWithin": {"$centerSphere": [[2, 48], 0.01]}}})] == [2]
        assert places.verify()["valid"]
        places.insert_one({"_id": 6, "loc": [-73, 40]})
    del places  # the handle holds the file until it is gone
    # Rebuilt once: a second open finds the same rows and the new one.
    with core.TarnLocalClient(str(earlier_file)) as client:
        places = client.get_db("geo").collection("places")
        assert [d["_id"] for d in places.find({"loc": {"$near": NEAR_NEW_YORK}})] in ([1, 6, 3, 4], [6, 1, 3, 4])
