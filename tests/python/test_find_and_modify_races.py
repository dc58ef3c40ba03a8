"""find_one_and_update, find_one_and_delete and find_one_and_replace change a document only while
their filter still selects it. Between the find and the write another thread may take the
document (workers claiming jobs from one queue): each job must go to exactly one of them, and an
update computed from what was read must never overwrite a write made in between."""

import pytest
from support import run_threads

WORKERS = 6

CLAIMS = {
    "update": lambda coll, k: coll.find_one_and_update(
        {"state": "new"}, {"$set": {"state": "taken", "by": k}}),
    "delete": lambda coll, k: coll.find_one_and_delete({"state": "new"}),
    "replace": lambda coll, k: coll.find_one_and_replace(
        {"state": "new"}, {"state": "taken", "by": k}),
}


@pytest.mark.parametrize("how", CLAIMS)
def test_each_queued_job_is_claimed_once(client, how):
    coll = client.get_db("d").collection("jobs")
    jobs = 120
    coll.insert_many([{"_id": i, "state": "new"} for i in range(jobs)])
    claimed = [[] for _ in range(WORKERS)]

    def work(k):
        while (job := CLAIMS[how](coll, k)) is not None:
            assert job["state"] == "new"
            claimed[k].append(job["_id"])

    run_threads(work, WORKERS)
    ids = sorted(i for mine in claimed for i in mine)
    assert ids == list(range(jobs))
    if how != "delete":
        assert coll.count_documents({"state": "new"}) == 0
        for k, mine in enumerate(claimed):
            assert all(coll.find_one({"_id": i})["by"] == k for i in mine)
    else:
        assert coll.count_documents({}) == 0
