"""Renaming and dropping a collection, and creating and dropping an index, change several tables
(documents, catalogue, key tables, oplog). Each commits all of them at once: a crash or a failed
sync at any commit of the operation leaves the database wholly as it was or wholly changed, with
every index consistent with the documents, and a failure is raised, never reported as success.

The faults come from the build's sync-fault library, preloaded into a child process that runs the
operation: it kills the child right after its k-th sync, or fails every sync after the k-th."""

import shutil
import subprocess
import sys

import pytest

import nimbat._nimbat_core as core
from support import built_tool, child_env

CHILD = r"""
import os, sys
import nimbat._nimbat_core as core
path, operation, knob, count = sys.argv[1:5]
db = core.TarnLocalClient(path).get_db("d")
os.environ[knob] = count  # arms the fault library for this operation's syncs only
try:
    exec(operation)
except Exception as e:
    print("raised", type(e).__name__, e, flush=True)
    os._exit(3)
print("done", flush=True)
os._exit(0)
"""

OPERATIONS = {
    "rename": 'db.rename_collection("src", "dst", False)',
    "rename over a target": 'db.rename_collection("src", "other", True)',
    "drop": 'db.drop_collection("src")',
    "create index": 'db.collection("src").create_index("c", unique=True)',
    "drop index": 'db.collection("src").drop_index("email_1")',
    "drop every index": 'db.collection("src").drop_index("*")',
}


def make_fixture(path):
    client = core.TarnLocalClient(str(path))
    db = client.get_db("d")
    src = db.collection("src")
    src.insert_many([{"_id": i, "a": i % 10, "c": i, "email": f"u{i}@x"} for i in range(200)])
    src.create_index("a")
    src.create_index("email", unique=True)
    other = db.collection("other")
    other.insert_many([{"_id": i, "z": i % 3} for i in range(30)])
    other.create_index("z")
    client.close()


def index_fields(spec):
    keys = spec["keys"]
    return [k for k, _ in keys] if isinstance(keys, list) else list(keys)


def state(path):
    """What the database holds, checked for consistency: {collection: (ids, index names)}."""
    client = core.TarnLocalClient(str(path))
    db = client.get_db("d")
    found = {}
    for name in db.list_collection_names():
        coll = db.collection(name)
        docs = coll.find({})
        specs = coll.list_indexes()
        report = coll.verify()
        assert report["valid"], (name, report["errors"])
        for spec in specs:
            for field in index_fields(spec):
                for value in {d[field] for d in docs[:12]}:
                    expected = sorted(d["_id"] for d in docs if d.get(field) == value)
                    assert sorted(d["_id"] for d in coll.find({field: value})) == expected, (name, field)
            if spec["options"]["unique"] and docs:
                (field,) = index_fields(spec)
                with pytest.raises(core.DuplicateKeyError):
                    coll.insert_one({"_id": "dup", field: docs[0][field]})
        found[name] = (sorted(d["_id"] for d in docs), sorted(s["name"] for s in specs))
    client.close()
    return found


def run_child(path, operation, knob, count):
    env = child_env(LD_PRELOAD=str(built_tool("sync_fault.so")))
    return subprocess.run([sys.executable, "-c", CHILD, str(path), operation, knob, str(count)],
                          env=env, capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def fixture_states(tmp_path_factory):
    """The fixture's directory, its state, and each operation's state when nothing fails."""
    base = tmp_path_factory.mktemp("fixture")
    make_fixture(base / "db")
    before = state(base / "db")
    after = {}
    for label, operation in OPERATIONS.items():
        copy = base / label.replace(" ", "_")
        shutil.copytree(base / "db", copy)
        client = core.TarnLocalClient(str(copy))
        exec(operation, {"db": client.get_db("d")})
        client.close()
        after[label] = state(copy)
        assert after[label] != before
    return base / "db", before, after


@pytest.mark.parametrize("label", list(OPERATIONS))
@pytest.mark.parametrize("knob", ["SYNC_FAULT_KILL_AFTER", "SYNC_FAULT_FAIL_AFTER"])
def test_a_fault_at_any_commit_leaves_the_old_or_the_new_state(fixture_states, tmp_path, label, knob):
    template, before, after = fixture_states
    # A crash right after the k-th sync, or every sync after the k-th failing, for every k until
    # the operation gets through.
    for count in range(1 if knob == "SYNC_FAULT_KILL_AFTER" else 0, 12):
        path = tmp_path / f"run{count}"
        shutil.copytree(template, path)
        child = run_child(path, OPERATIONS[label], knob, count)
        finished = child.stdout.startswith("done")
        if knob == "SYNC_FAULT_FAIL_AFTER" and not finished:
            assert child.stdout.startswith("raised RuntimeError"), (count, child.stdout, child.stderr)
        else:
            assert finished or child.returncode == -9, (count, child.stdout, child.stderr)
        now = state(path)
        if finished:
            assert now == after[label], count
            return
        assert now in (before, after[label]), count
    pytest.fail("the operation never got through")

