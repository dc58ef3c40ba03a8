"""A client inherited through os.fork().

A child forked while a client is open shares the file and its lock with the parent but holds a
copy of the engine state that goes stale at once. Every call the child makes through the inherited
client or any handle made from it fails with a RuntimeError naming the cause, and nothing the
child does with them (using, dropping, exiting) writes to the file or lets go of the parent's
lock; the parent goes on working. A client the child opens itself on another path works.

Each test runs a script that forks, so that the child can end as a real process does.
"""

import json

import pytest

import support

REFUSAL = "the database was opened in another process before a fork; open it again in this process"

PRELUDE = """
import gc, json, os, sys
import nimbat._nimbat_core as core

def outcome(call):
    try:
        call()
        return "ok"
    except Exception as e:
        return f"{type(e).__name__}: {e}"

def reopen_and_check(path):
    c = core.TarnLocalClient(path)
    coll = c.get_db("d").collection("c")
    ids = sorted(str(d["_id"]) for d in coll.find({}))
    report = coll.verify()
    c.close()
    return {"ids": ids, "valid": report["valid"], "errors": report["errors"]}
"""


def run_script(body, *args):
    done = support.run_python(PRELUDE + body, *args, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return {key: value for line in lines for key, value in line.items()}


def test_every_call_through_inherited_handles_is_refused(tmp_path):
    out = run_script(
        """
h = {"client": core.TarnLocalClient(sys.argv[1])}
h["db"] = h["client"].get_db("d")
h["coll"] = h["db"].collection("c")
h["coll"].insert_many([{"_id": i, "pad": "x" * 300} for i in range(300)])
h["iter"] = h["coll"].find_iter({})
next(h["iter"])
h["stream"] = h["coll"].watch([])
pid = os.fork()
if pid == 0:
    c, db, coll = h["client"], h["db"], h["coll"]
    calls = {
        "insert_one": lambda: coll.insert_one({"_id": "child"}),
        "update_many": lambda: coll.update_many({}, {"$set": {"b": 1}}),
        "delete_many": lambda: coll.delete_many({}),
        "create_index": lambda: coll.create_index("pad"),
        "find": lambda: coll.find({}),
        "find_one": lambda: coll.find_one({"_id": 1}),
        "count_documents": lambda: coll.count_documents({}),
        "verify": lambda: coll.verify(),
        "iterator made before the fork": lambda: next(h["iter"]),
        "change stream": lambda: h["stream"].try_next(),
        "get_db": lambda: c.get_db("d"),
        "sync_kv_put": lambda: c.sync_kv_put("table:t", "k", "v"),
        "list_collection_names": lambda: db.list_collection_names(),
        "drop_collection": lambda: db.drop_collection("c"),
        "handle made in the child": lambda: db.collection("c").count_documents({}),
    }
    print(json.dumps({"child": {name: outcome(call) for name, call in calls.items()}}), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
coll = h["coll"]
coll.insert_one({"_id": "parent"})
print(json.dumps({"parent_count": coll.count_documents({})}), flush=True)
h.clear()
del coll
gc.collect()
print(json.dumps({"reopened": reopen_and_check(sys.argv[1])}), flush=True)
""",
        tmp_path,
    )
    for call, result in out["child"].items():
        assert result.startswith("RuntimeError") and REFUSAL in result, (call, result)
    assert out["parent_count"] == 301
    assert out["reopened"]["valid"], out["reopened"]["errors"]
    assert len(out["reopened"]["ids"]) == 301


def test_parent_and_child_writing_at_once_keep_the_file_sound(tmp_path):
    out = run_script(
        """
c = core.TarnLocalClient(sys.argv[1])
coll = c.get_db("d").collection("c")
coll.insert_one({"_id": "before_fork"})
pid = os.fork()
who = "child" if pid == 0 else "parent"
acked, error = [], None
for i in range(200):
    try:
        coll.insert_one({"_id": f"{who}-{i}", "pad": "x" * 500})
        acked.append(f"{who}-{i}")
    except Exception as e:
        error = f"{type(e).__name__}: {e}"
        break
print(json.dumps({who: {"acked": acked, "error": error}}), flush=True)
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
c.close()
del coll, c
gc.collect()
print(json.dumps({"reopened": reopen_and_check(sys.argv[1])}), flush=True)
""",
        tmp_path,
    )
    assert out["child"]["acked"] == []
    assert REFUSAL in out["child"]["error"]
    assert len(out["parent"]["acked"]) == 200 and out["parent"]["error"] is None
    reopened = out["reopened"]
    assert reopened["valid"], reopened["errors"]
    assert set(reopened["ids"]) == {"before_fork", *out["parent"]["acked"]}


# How the child lets go of what it inherited: dropping every handle and collecting them, or an
# ordinary interpreter exit with the handles still referenced.
@pytest.mark.parametrize("release", ["drop", "exit"])
def test_child_letting_go_of_inherited_handles_leaves_file_and_lock_alone(tmp_path, release):
    other = tmp_path / "other"
    out = run_script(
        """
path, other, release = sys.argv[1], sys.argv[2], sys.argv[3]
h = {"client": core.TarnLocalClient(path)}
h["coll"] = h["client"].get_db("d").collection("c")
h["coll"].insert_many([{"_id": i, "pad": "x" * 300} for i in range(2000)])
data = os.path.join(path, "data.tarn")
def file_state():
    st = os.stat(data)
    return [open(data, "rb").read().hex(), st.st_mtime_ns, st.st_size]
before = file_state()
pid = os.fork()
if pid == 0:
    out = {"read": outcome(lambda: h["coll"].count_documents({}))}
    if release == "drop":
        h.clear()
        gc.collect()
    # The parent still holds the file: the child may not open it, before or after letting go.
    out["same path"] = outcome(lambda: core.TarnLocalClient(path))
    # A client of its own on another path works as in any process.
    own = core.TarnLocalClient(other)
    own.get_db("d").collection("c").insert_many([{"_id": i} for i in range(50)])
    out["own count"] = own.get_db("d").collection("c").count_documents({})
    own.close()
    print(json.dumps({"child": out}), flush=True)
    if release == "drop":
        os._exit(0)
    sys.exit(0)  # an ordinary exit: the inherited handles go with the interpreter
os.waitpid(pid, 0)
print(json.dumps({"file unchanged by the child": file_state() == before}), flush=True)
print(json.dumps({"parent same path": outcome(lambda: core.TarnLocalClient(path))}), flush=True)
coll = h["coll"]
for i in range(2000, 2300):
    coll.insert_one({"_id": i, "pad": "y" * 300})
print(json.dumps({"parent count": coll.count_documents({})}), flush=True)
h.clear()
del coll
gc.collect()
print(json.dumps({"reopened": reopen_and_check(path)}), flush=True)
c = core.TarnLocalClient(other)
print(json.dumps({"other count": c.get_db("d").collection("c").count_documents({})}), flush=True)
c.close()
""",
        tmp_path / "main",
        other,
        release,
    )
    child = out["child"]
    assert child["read"].startswith("RuntimeError") and REFUSAL in child["read"]
    assert "already open" in child["same path"], child["same path"]
    assert child["own count"] == 50
    assert out["file unchanged by the child"]
    assert "already open" in out["parent same path"]
    assert out["parent count"] == 2300
    assert out["reopened"]["valid"], out["reopened"]["errors"]
    assert len(out["reopened"]["ids"]) == 2300
    assert out["other count"] == 50


def test_a_child_forked_while_a_thread_waits_to_retake_the_interpreter_goes_on(tmp_path):
    # Threads coming back from native work queue for the interpreter one after another; a fork
    # taken while one of them is queued must leave the child's queue free, or the child's first
    # call that lets the interpreter go never gets it back.
    out = run_script(
        """
import threading, time
sys.setswitchinterval(100)  # this thread keeps the interpreter until it blocks
c = core.TarnLocalClient(os.path.join(sys.argv[1], "parent"))
coll = c.get_db("d").collection("c")
coll.insert_many([{"_id": i, "v": i, "pad": "x" * 100} for i in range(100000)])
started = threading.Event()
begun = time.monotonic()
coll.count_documents({"pad": {"$regex": "y"}})
scan_takes = time.monotonic() - begun

def scan():
    started.set()
    coll.count_documents({"pad": {"$regex": "y"}})

scanner = threading.Thread(target=scan)
scanner.start()
while not started.is_set():
    time.sleep(0.001)
# The scanner has let the interpreter go to count. Spin without letting it go (no I/O) for many
# times what a count takes, so that the scanner has long finished and sleeps, queued to take the
# interpreter back, when the fork is taken.
spin_until = time.monotonic() + max(1.0, 20 * scan_takes)
while time.monotonic() < spin_until:
    pass
pid = os.fork()
if pid == 0:
    child = core.TarnLocalClient(os.path.join(sys.argv[1], "child"))
    child.get_db("d").collection("c").insert_one({"_id": 1})
    print(json.dumps({"child": child.get_db("d").collection("c").count_documents({})}), flush=True)
    os._exit(0)
deadline = time.monotonic() + 120
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        break
    time.sleep(0.05)
scanner.join()
print(json.dumps({"parent": coll.count_documents({})}), flush=True)
""",
        tmp_path,
    )
    assert out == {"child": 1, "parent": 100000}
