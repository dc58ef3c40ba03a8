"""Real clients against `python -m nimbat serve`, started as `make run` starts it.

The server runs as a subprocess on a free loopback port over a fresh data directory and is
stopped with Ctrl-C (SIGINT) afterwards. The Node.js clients come from node_modules here,
installed by scripts/setup from package-lock.json.
"""

import re
import signal

import pymongo
import pytest

from compat_harness import serve
from wire_recorder import WireRecorder

# The servers the tests start are stopped with Ctrl-C (SIGINT), as in a terminal. A run started in
# the background of a shell without job control ignores SIGINT, and every child inherits that: a
# server would never see the Ctrl-C. The children get the default back (a Python handler becomes
# the default in a child).
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def served(tmp_path):
    yield from serve(tmp_path)


@pytest.fixture(scope="module")
def shared_server(tmp_path_factory):
    """One server for the tests of a module that each work in a database of their own."""
    yield from serve(tmp_path_factory.mktemp("shared"))


@pytest.fixture(scope="module")
def client(shared_server):
    with pymongo.MongoClient(shared_server.uri, serverSelectionTimeoutMS=60000) as c:
        yield c


@pytest.fixture
def db(client, request):
    # The databases of one server share its collections: each test starts from none.
    database = client[re.sub(r"[^A-Za-z0-9_]", "_", request.node.name)[:60]]
    for name in database.list_collection_names():
        database.drop_collection(name)
    return database


@pytest.fixture
def recorder(served):
    rec = WireRecorder(served.port)
    yield rec
    rec.close()
