"""The Node.js driver and mongosh, pinned in package-lock.json, against `python -m nimbat serve`."""

import json
import os
import signal
import subprocess

import pymongo
import pytest

from compat_harness import HERE, node_tool, quiet_node_env, serve
from pending import KNOWN_UNSUPPORTED, accounted_for, needs

IDLE_SECONDS = 30


def run_node(args, tmp_path, timeout=120):
    node_tool("mongosh")  # fails clearly when the clients are not installed
    result = subprocess.run(["node", *args], capture_output=True, text=True, env=quiet_node_env(tmp_path),
                            timeout=timeout)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def run_mongosh(uri, evals, tmp_path):
    # One run per script: with several --eval, mongosh prints only what the last one gives.
    out = ""
    for script in evals:
        args = [node_tool("mongosh"), uri, "--quiet", "--eval", script]
        result = subprocess.run(args, capture_output=True, text=True, env=quiet_node_env(tmp_path),
                                timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        out += result.stdout
    return out


def test_node_driver_pings_and_idles_without_failed_heartbeats(served, tmp_path):
    seen = run_node([os.path.join(HERE, "idle_ping.js"), served.uri, str(IDLE_SECONDS * 1000)], tmp_path,
                    timeout=IDLE_SECONDS + 60)
    assert (seen["first"], seen["second"], seen["version"]) == (1, 1, "7.0.0-nimbat")
    assert seen["heartbeatsFailed"] == [] and seen["poolsCleared"] == 0
    assert seen["heartbeatsSucceeded"] >= 2


@needs("insert", "find", "getMore", "update", "delete", "aggregate", "createIndexes", "listIndexes")
def test_node_driver_core_script(served, tmp_path):
    seen = run_node([os.path.join(HERE, "node_core.js"), served.uri, "shop"], tmp_path)
    assert seen["inserted"] == 20 and seen["all"] == 20
    # team 1 holds ids 1, 4, 7, ..., 19 of ages 20 + id % 10; oldest first, ties by id.
    assert seen["top"] == [{"_id": 19, "name": "p19"}, {"_id": 7, "name": "p7"}, {"_id": 16, "name": "p16"}]
    assert seen["modified"] == 6  # ages 27, 28, 29: ids ending in 7, 8, 9
    assert seen["grouped"] == [{"_id": 0, "n": 7, "oldest": 29}, {"_id": 1, "n": 7, "oldest": 29},
                               {"_id": 2, "n": 6, "oldest": 28}]
    assert seen["index"] == "name_1" and seen["indexes"] == ["_id_", "name_1"]
    assert (seen["deleted"], seen["left"]) == (6, 14)


@needs("insert", "find", "update", "commitTransaction", "abortTransaction", "endSessions")
def test_node_driver_transactions(served, tmp_path):
    seen = run_node([os.path.join(HERE, "node_core.js"), served.uri, "bank", "txn"], tmp_path)
    assert seen == {"balances": [60, 40]}


def test_node_driver_reads_stored_widths_and_duplicate_key_values(served, tmp_path):
    seen = run_node([os.path.join(HERE, "node_widths.js"), served.uri, "widths"], tmp_path)
    stored = {"small": "long", "big": "long", "plain": "number"}
    assert (seen["found"], seen["aggregated"], seen["modified"]) == (stored, stored, stored)
    assert seen["countKind"] == "number"  # a count the server computes stays an Int32
    assert seen["duplicate"] == {"code": 11000, "keyValue": {"_id": 1}, "keyPattern": {"_id": 1}}


@needs("insert", "find", "getMore", "update", "delete", "aggregate", "createIndexes", "listIndexes",
       "createUser", "saslStart", "saslContinue")
def test_node_driver_with_scram_authentication(tmp_path):
    data = tmp_path / "data"
    gen = serve(tmp_path, data_dir=data)
    with pymongo.MongoClient(next(gen).uri, serverSelectionTimeoutMS=60000) as c:
        c.shop.command("createUser", "shopper", pwd="pa55", roles=["dbOwner"])
    gen.close()
    gen = serve(tmp_path, "--auth", data_dir=data)
    try:
        uri = next(gen).uri.replace("mongodb://", "mongodb://shopper:pa55@") + "shop"
        assert run_node([os.path.join(HERE, "node_core.js"), uri, "shop"], tmp_path)["inserted"] == 20
    finally:
        gen.close()


def test_mongosh_eval_ping(served, tmp_path):
    assert "ok: 1" in run_mongosh(served.uri, ["db.runCommand({ping: 1})"], tmp_path)


MONGOSH_CASES = [
    # (name, commands the script needs, --eval scripts in order, texts the output must hold)
    ("show-dbs-collections", ("insert", "listDatabases", "listCollections"),
     ["db.items.insertOne({_id: 1}); db.getSiblingDB('other').things.insertOne({_id: 1})",
      "show dbs", "show collections"],
     ["shop", "other", "items"]),
    ("crud", ("insert", "find", "update", "delete"),
     ["db.items.insertOne({_id: 1, name: 'pen', qty: 5}); db.items.insertOne({_id: 2, name: 'ink', qty: 1})",
      "db.items.updateOne({_id: 1}, {$inc: {qty: 2}}); db.items.deleteOne({_id: 2})",
      "print(JSON.stringify(db.items.find().toArray()))"],
     ['[{"_id":1,"name":"pen","qty":7}]']),
    ("aggregate", ("insert", "aggregate"),
     ["db.sales.insertMany([{k: 'a', v: 1}, {k: 'a', v: 2}, {k: 'b', v: 5}])",
      "print(JSON.stringify(db.sales.aggregate([{$group: {_id: '$k', t: {$sum: '$v'}}}, {$sort: {_id: 1}}])"
      ".toArray()))"],
     ['[{"_id":"a","t":3},{"_id":"b","t":5}]']),
    ("indexes", ("insert", "createIndexes", "listIndexes"),
     ["db.items.insertOne({sku: 'x1'})", "print(db.items.createIndex({sku: 1}, {unique: true}))",
      "print(JSON.stringify(db.items.getIndexes().map(i => [i.name, i.key])))"],
     ["sku_1", '[["_id_",{"_id":1}],["sku_1",{"sku":1}]]']),
    ("stats", ("insert", "dbStats", "serverStatus"),
     ["db.items.insertMany([{a: 1}, {a: 2}])",
      "const s = db.stats(); print(JSON.stringify([s.db, s.collections, s.objects, s.ok]))",
      "const t = db.serverStatus(); print(JSON.stringify([t.ok, typeof t.uptime, typeof t.connections]))"],
     ['["shop",1,2,1]', '[1,"number","object"]']),
]


@pytest.mark.parametrize("name, commands, evals, expected", [
    pytest.param(*case, marks=needs(*case[1]), id=case[0]) for case in MONGOSH_CASES])
def test_mongosh_eval_scripts(served, tmp_path, name, commands, evals, expected):
    out = run_mongosh(served.uri + "shop", evals, tmp_path)
    for text in expected:
        assert text in out, out


def _pymongo_session(uri, tmp_path):
    with pymongo.MongoClient(uri, serverSelectionTimeoutMS=60000, appname="compat") as c:
        c.admin.command("ping")
        c.server_info()


CLIENT_SESSIONS = {
    "pymongo": _pymongo_session,
    "node": lambda uri, tmp_path: run_node([os.path.join(HERE, "idle_ping.js"), uri, "0"], tmp_path),
    "mongosh": lambda uri, tmp_path: run_mongosh(uri, ["db.runCommand({ping: 1})"], tmp_path),
}


@pytest.mark.parametrize("client_name", sorted(CLIENT_SESSIONS))
def test_client_meets_no_unlisted_error(recorder, tmp_path, client_name):
    """What a client sends by itself (handshake, startup probes, monitoring) is answered, or the
    error is one the pending or known-unsupported tables name."""
    CLIENT_SESSIONS[client_name](recorder.uri, tmp_path)
    assert {"hello", "ismaster", "isMaster"} & set(recorder.commands())  # the recorder saw the client
    unexpected = [e for e in recorder.errors() if not accounted_for(e[0])]
    assert unexpected == [], f"error replies not listed in KNOWN_UNSUPPORTED ({len(KNOWN_UNSUPPORTED)}): {unexpected}"


def test_ctrl_c_stops_the_server_cleanly(served):
    served.process.send_signal(signal.SIGINT)
    out, _ = served.process.communicate(timeout=120)
    assert served.process.returncode == 0 and "nimbat stopped" in out


def test_node_driver_and_mongosh_log_in_to_a_server_with_auth(tmp_path):
    # The first user is made on the server without --auth, as the README says; it comes back from
    # the data directory when the server restarts with --auth.
    home = tmp_path / "home"
    home.mkdir()
    env = quiet_node_env(home)
    mongosh = node_tool("mongosh")
    first = serve(tmp_path)
    plain = next(first)
    made = subprocess.run([mongosh, plain.uri + "admin", "--quiet", "--eval",
                           'db.createUser({user: "boss", pwd: "s3cret", roles: [{role: "root", db: "admin"}]})'],
                          capture_output=True, text=True, env=env, timeout=120)
    first.close()
    assert made.returncode == 0, made.stdout + made.stderr

    secured = serve(tmp_path, "--auth")
    served = next(secured)
    try:
        script = os.path.join(HERE, "auth_ping.js")
        result = subprocess.run(["node", script, served.uri, "boss", "s3cret"], capture_output=True, text=True,
                                env=env, timeout=120)
        assert result.returncode == 0, result.stderr
        seen = json.loads(result.stdout.strip().splitlines()[-1])
        assert seen["ping"] == 1 and seen["wrongCode"] == 18
        assert [u["user"] for u in seen["users"]] == ["boss"] and "credentials" not in seen["users"][0]

        logged_in = subprocess.run([mongosh, served.uri, "--username", "boss", "--password", "s3cret",
                                    "--authenticationDatabase", "admin", "--quiet", "--eval",
                                    "db.getSiblingDB('admin').runCommand({usersInfo: 1}).users.map(u => u.user)"],
                                   capture_output=True, text=True, env=env, timeout=120)
        assert logged_in.returncode == 0 and "boss" in logged_in.stdout, logged_in.stdout + logged_in.stderr
        refused = subprocess.run([mongosh, served.uri, "--quiet", "--eval", "db.getSiblingDB('app').c.findOne()"],
                                 capture_output=True, text=True, env=env, timeout=120)
        assert refused.returncode != 0 and "requires authentication" in refused.stdout + refused.stderr
    finally:
        secured.close()
