"""findAndModify over the wire chooses its document and changes it as one step: workers claiming
jobs from one queue through PyMongo, on connections of their own, each get jobs no other worker
got (with a sort too, each the best one left), and a counter bumped through it hands out every
value once, whether it finds its document by `_id` or through an index."""

import pytest
from pymongo import MongoClient, ReturnDocument

from support import run_threads

WORKERS = 8
JOBS = 400

CLAIMS = {
    "update": lambda coll, sort: coll.find_one_and_update(
        {"state": "new"}, {"$set": {"state": "taken"}}, sort=sort),
    "replace": lambda coll, sort: coll.find_one_and_replace(
        {"state": "new"}, {"state": "taken"}, sort=sort),
    "delete": lambda coll, sort: coll.find_one_and_delete({"state": "new"}, sort=sort),
}


def rank(i):
    """A rank in another order than the _ids (JOBS and 7 share no factor: every rank once)."""
    return (i * 7) % JOBS


def workers(server):
    return [MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=60000)
            for _ in range(WORKERS)]


@pytest.mark.parametrize("indexed", [False, True], ids=["scanned", "indexed"])
@pytest.mark.parametrize("sort", [None, [("rank", -1)]], ids=["unsorted", "sorted"])
@pytest.mark.parametrize("how", CLAIMS)
def test_each_job_goes_to_exactly_one_worker(server, mongo, how, sort, indexed):
    mongo.q.jobs.insert_many([{"_id": i, "state": "new", "rank": rank(i)} for i in range(JOBS)])
    if indexed:
        mongo.q.jobs.create_index("state")
    clients = workers(server)
    claimed = [[] for _ in range(WORKERS)]

    def work(k):
        coll = clients[k].q.jobs
        while (job := CLAIMS[how](coll, sort)) is not None:
            assert job["state"] == "new", job
            claimed[k].append(job)
        # Nothing is added to the queue: a claim that finds none finds it empty.
        assert coll.count_documents({"state": "new"}) == 0

    try:
        run_threads(work, WORKERS)
    finally:
        for c in clients:
            c.close()
    ids = sorted(job["_id"] for mine in claimed for job in mine)
    assert ids == list(range(JOBS))
    if sort:
        # Each claim took the highest rank left: one worker's claims come in falling rank order.
        for mine in claimed:
            ranks = [job["rank"] for job in mine]
            assert ranks == sorted(ranks, reverse=True)
    left = 0 if how == "delete" else JOBS
    assert mongo.q.jobs.count_documents({}) == left
    assert mongo.q.jobs.count_documents({"state": "new"}) == 0


@pytest.mark.parametrize("query, returned", [
    ({"_id": "c"}, ReturnDocument.BEFORE),
    ({"_id": "c"}, ReturnDocument.AFTER),
    # Through an index whose key the increments leave alone: the documents an index names are read
    # as last committed, so a choice made after others' uncommitted increments would hand out a
    # value one of them had already handed out.
    ({"kind": "counter"}, ReturnDocument.BEFORE),
], ids=["by _id, before", "by _id, after", "through an index"])
def test_a_counter_bumped_by_many_workers_hands_out_every_value_once(server, mongo, query, returned):
    mongo.q.counters.insert_one({"_id": "c", "kind": "counter", "n": 0})
    mongo.q.counters.create_index("kind")
    bumps = 200
    clients = workers(server)
    seen = [[] for _ in range(WORKERS)]

    def work(k):
        coll = clients[k].q.counters
        for _ in range(bumps):
            doc = coll.find_one_and_update(query, {"$inc": {"n": 1}}, return_document=returned)
            seen[k].append(doc["n"])

    try:
        run_threads(work, WORKERS)
    finally:
        for c in clients:
            c.close()
    total = WORKERS * bumps
    first = 0 if returned == ReturnDocument.BEFORE else 1
    assert sorted(n for mine in seen for n in mine) == list(range(first, first + total))
    assert mongo.q.counters.find_one({"_id": "c"})["n"] == total
