"""mongosh against `python -m nimbat serve`: collections and indexes as the shell lists them."""

import subprocess

import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

from compat_harness import node_tool, quiet_node_env


def mongosh(served, tmp_path, script):
    result = subprocess.run([node_tool("mongosh"), served.uri, "--quiet", "--eval", script],
                            capture_output=True, text=True, env=quiet_node_env(tmp_path), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_show_collections_and_get_indexes(served, tmp_path):
    out = mongosh(served, tmp_path,
                  'db.createCollection("c"); db.c.createIndex({a: 1}, {unique: true});'
                  'print(JSON.stringify(db.getCollectionNames()));'
                  'print(JSON.stringify(db.c.getIndexes().map(i => [i.name, i.unique === true])));'
                  'print("shown:" + db.getSiblingDB("test").getCollectionInfos().map(c => c.name))')
    assert '["c"]' in out
    assert '[["_id_",false],["a_1",true]]' in out
    assert "shown:c" in out


def test_insert_find_and_collection_names(served, tmp_path):
    out = mongosh(served, tmp_path,
                  "db.c.insertOne({a:1}); printjson(db.c.find().toArray()); printjson(db.getCollectionNames())")
    assert "a: 1" in out and "'c'" in out and "atlascli" not in out
