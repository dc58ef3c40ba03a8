"""The README's Python examples and examples/quickstart.py run as they are written, and what the
README claims of values and backups holds.

Each ```python block of the README runs in a fresh working directory of its own (the examples open
./data), with 27017 replaced by a free port. A block the README marks with NEEDS_SERVER on the line
before it talks to a server: one is started on that port for it. The value table of "Values in
process" is checked row by row against the in-process API and a wire server."""

import datetime
import re
import shutil
import subprocess
import sys
import uuid

import pytest
from bson import Binary, Code, Decimal128, Int64, MaxKey, MinKey, ObjectId, Regex, Timestamp

import nimbat._nimbat_core as core
import support
from pymongo import MongoClient
from wire_harness import ServerProcess, free_port, running_server

README = support.REPO / "README.md"
NEEDS_SERVER = "<!-- readme-test: needs a server at 127.0.0.1:27017 -->"


def python_blocks():
    """(line, needs a server, code) of every ```python block of the README, in order."""
    lines = README.read_text().splitlines()
    blocks = []
    start = None
    for number, line in enumerate(lines, 1):
        if start is None and line.strip() == "```python":
            start = number
        elif start is not None and line.strip() == "```":
            blocks.append((start, lines[start - 2].strip() == NEEDS_SERVER, "\n".join(lines[start:number - 1])))
            start = None
    return blocks


def test_every_readme_test_mark_stands_before_a_python_block():
    lines = README.read_text().splitlines()
    for number, line in enumerate(lines):
        if "readme-test" in line:
            assert line.strip() == NEEDS_SERVER, f"README line {number + 1}: {line!r}"
            assert lines[number + 1].strip() == "```python", f"README line {number + 1}"


@pytest.mark.parametrize("line, needs_server, code", python_blocks(), ids=lambda v: str(v) if isinstance(v, int) else "")
def test_readme_python_block_runs(tmp_path, line, needs_server, code):
    port = free_port()
    script = tmp_path / f"readme_line_{line}.py"
    script.write_text(code.replace("27017", str(port)))
    work = tmp_path / "work"
    work.mkdir()

    def run():
        return support.run_python(script.read_text(), cwd=work, capture_output=True, text=True, timeout=300)

    if needs_server:
        assert "127.0.0.1:27017" in code
        with ServerProcess(tmp_path / "served", port=port):
            done = run()
    else:
        done = run()
    assert done.returncode == 0, f"README block at line {line} failed:\n{done.stdout}\n{done.stderr}"


def test_the_quickstart_example_runs_and_keeps_its_books(tmp_path):
    example = support.REPO / "examples" / "quickstart.py"

    def run(*args):
        done = support.run_python(example.read_text(), *args, cwd=tmp_path, capture_output=True,
                                  text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        return done.stdout

    # By default it keeps away from ./data, the directory `make run` serves.
    assert "books stored by earlier runs: 0" in run()
    assert (tmp_path / "quickstart-data" / "data.tarn").exists() and not (tmp_path / "data").exists()
    assert "books stored by earlier runs: 0" in run(tmp_path / "books")
    assert re.search(r"books stored by earlier runs: [1-9]", run(tmp_path / "books"))


# ---- the value table ---------------------------------------------------------------------------

def _is_pattern(value):
    return isinstance(value, re.Pattern) and value.pattern == "^a" and value.flags & re.IGNORECASE


# README row -> (a value of that kind as PyMongo writes it, what the in-process API reads, what a
# wire client reads after the document was read and written back in process).
VALUES = {
    "Double": (1.5, lambda v: type(v) is float and v == 1.5, lambda v: type(v) is float),
    "String": ("x", lambda v: v == "x", lambda v: v == "x"),
    "Document": ({"a": 1}, lambda v: v == {"a": 1}, lambda v: v == {"a": 1}),
    "Array": ([1, 2], lambda v: v == [1, 2], lambda v: v == [1, 2]),
    "Binary (any subtype)": (Binary(uuid.UUID(int=7).bytes, 4), lambda v: type(v) is bytes and v == uuid.UUID(int=7).bytes,
                             lambda v: type(v) is bytes),  # PyMongo reads subtype 0 as bytes
    "ObjectId": (ObjectId("6554f0f1a1b2c3d4e5f60718"), lambda v: isinstance(v, core.ObjectId) and str(v) == "6554f0f1a1b2c3d4e5f60718",
                 lambda v: v == ObjectId("6554f0f1a1b2c3d4e5f60718")),
    "Boolean": (True, lambda v: v is True, lambda v: v is True),
    "Date": (datetime.datetime(2024, 5, 1, 12, 30), lambda v: v == datetime.datetime(2024, 5, 1, 12, 30, tzinfo=datetime.timezone.utc),
             lambda v: v == datetime.datetime(2024, 5, 1, 12, 30)),
    "Null": (None, lambda v: v is None, lambda v: v is None),
    "Regular expression": (Regex("^a", "i"), _is_pattern, lambda v: isinstance(v, Regex) and v.flags == re.IGNORECASE),
    "JavaScript code (with or without scope)": (Code("f()", {"x": 1}), lambda v: type(v) is str and v == "f()",
                                                lambda v: type(v) is str and v == "f()"),
    "Int32": (5, lambda v: type(v) is int and v == 5, lambda v: type(v) is int),
    "Timestamp": (Timestamp(100, 2), lambda v: v == {"t": 100, "i": 2}, lambda v: v == {"t": 100, "i": 2}),
    "Int64": (Int64(5), lambda v: type(v) is int and v == 5, lambda v: type(v) is int and v == 5),  # now an Int32
    "Decimal128": (Decimal128("1.5"), lambda v: v == "1.5", lambda v: v == "1.5"),
    "MinKey, MaxKey": (MinKey(), lambda v: v == "MinKey", lambda v: v == "MinKey"),
}


def readme_table_rows():
    text = README.read_text()
    table = text[text.index("| stored BSON value |"):]
    rows = []
    for line in table.splitlines()[2:]:
        if not line.startswith("|"):
            break
        rows.append(line.split("|")[1].strip())
    return rows


def test_the_readme_value_table_lists_the_kinds_checked_here():
    assert readme_table_rows() == list(VALUES)


def test_values_come_back_in_process_and_are_stored_back_as_the_readme_says(tmp_path):
    with running_server(tmp_path) as server:
        with MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=60000) as mongo:
            mongo.t.v.insert_many([{"_id": kind, "v": value} for kind, (value, _, _) in VALUES.items()])
            mongo.t.v.insert_one({"_id": "big Int64", "v": Int64(2**40)})
            mongo.t.v.insert_one({"_id": "MaxKey", "v": MaxKey()})
            # Read in process, then written back in process as read.
            collection = server.client.get_db("t").collection("v")
            read = {doc["_id"]: doc["v"] for doc in collection.find({})}
            for kind, (_, in_process, _) in VALUES.items():
                assert in_process(read[kind]), (kind, read[kind])
            assert read["MaxKey"] == "MaxKey" and read["big Int64"] == 2**40
            for kind, value in read.items():
                collection.find_one_and_replace({"_id": kind}, {"v": value})
            stored = {doc["_id"]: doc["v"] for doc in mongo.t.v.find()}
            for kind, (_, _, written_back) in VALUES.items():
                assert written_back(stored[kind]), (kind, stored[kind])
            assert type(stored["big Int64"]) is Int64  # too wide for an Int32: stays Int64


def test_bson_classes_written_in_process_keep_their_kinds(tmp_path):
    kept = {"Decimal128": Decimal128("1.5"), "Binary": Binary(b"ab", 128), "UUID": uuid.UUID(int=7),
            "Timestamp": Timestamp(100, 2), "Int64": Int64(5), "Regex": Regex("^a", "i")}
    with running_server(tmp_path) as server:
        collection = server.client.get_db("t").collection("k")
        collection.insert_many([{"_id": kind, "v": value} for kind, value in kept.items()])
        with MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=60000) as mongo:
            stored = {doc["_id"]: doc["v"] for doc in mongo.t.k.find()}
    assert stored["Decimal128"] == Decimal128("1.5")
    assert stored["Binary"] == Binary(b"ab", 128)
    assert stored["UUID"] == Binary(uuid.UUID(int=7).bytes, 4)
    assert stored["Timestamp"] == Timestamp(100, 2)
    assert type(stored["Int64"]) is Int64
    assert stored["Regex"] == Regex("^a", "i")


# ---- backups -----------------------------------------------------------------------------------

def open_and_count(data_dir):
    with core.TarnLocalClient(str(data_dir)) as client:
        return client.get_db("shop").collection("items").count_documents({})


def test_a_copy_of_a_closed_file_is_the_database(tmp_path):
    with core.TarnLocalClient(str(tmp_path / "data")) as client:
        client.get_db("shop").collection("items").insert_many([{"n": n} for n in range(100)])
    (tmp_path / "copy").mkdir()
    shutil.copyfile(tmp_path / "data" / "data.tarn", tmp_path / "copy" / "data.tarn")
    assert open_and_count(tmp_path / "copy") == 100


def test_the_backup_lock_is_the_lock_of_the_open_file(tmp_path):
    data_file = tmp_path / "data.tarn"
    with running_server(tmp_path):
        # While the server has the file open, flock cannot have it.
        assert subprocess.run(["flock", "--nonblock", str(data_file), "true"]).returncode != 0
    # Once it is closed flock takes it, and nothing can open the file under it.
    opened = subprocess.run(
        ["flock", "--nonblock", str(data_file), sys.executable, "-c",
         f"import nimbat._nimbat_core as core; core.TarnLocalClient({str(tmp_path)!r})"],
        env=support.child_env(), capture_output=True, text=True, timeout=120)
    assert opened.returncode != 0 and "Database already open. Cannot acquire lock." in opened.stderr


def test_a_copy_read_while_commits_go_on_is_damaged_and_says_so(tmp_path):
    source = tmp_path / "data" / "data.tarn"
    with core.TarnLocalClient(str(tmp_path / "data")) as client:
        items = client.get_db("shop").collection("items")
        items.insert_many([{"_id": n, "v": "x" * 200} for n in range(2000)])
        for round in range(2):  # both commits the header names are rewrites of every page
            items.update_many({}, {"$set": {"v": "w" * 200}})
        with open(source, "rb") as f:
            start = f.read(4096)  # the copy has read the header...
        for round in range(20):  # ...while commits go on, reusing the pages they free
            items.update_many({}, {"$set": {"v": str(round) * 200}})
        with open(source, "rb") as f:
            rest = f.read()[4096:]
    (tmp_path / "copy").mkdir()
    (tmp_path / "copy" / "data.tarn").write_bytes(start + rest)
    with pytest.raises(RuntimeError, match="corrupt"):
        open_and_count(tmp_path / "copy")
