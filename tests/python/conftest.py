"""Runs the Python tests against a built tree.

The build lays out an importable package at <build>/python/nimbat (the extension module next to
links to python/nimbat/*). support.BUILD_DIR names the build (NIMBAT_BUILD_DIR, else this
checkout's release build); its package folder goes first on sys.path, so `import nimbat` finds the
fresh build rather than an installed copy. A build that is not there stops the run at once.
"""

import os
import signal
import sys

import pytest

# Lets the test modules import their shared modules (support.py, surface.py) by plain name.
_here = os.path.dirname(os.path.abspath(__file__))
if _here not in sys.path:
    sys.path.insert(0, _here)

import support  # noqa: E402

if not (support.PACKAGE_ROOT / "nimbat").is_dir():
    pytest.exit(f"no built package at {support.PACKAGE_ROOT}/nimbat: run `make build` "
                "(or set NIMBAT_BUILD_DIR to a build)", returncode=4)
if str(support.PACKAGE_ROOT) not in sys.path:
    sys.path.insert(0, str(support.PACKAGE_ROOT))

# The servers the tests start are stopped with Ctrl-C (SIGINT), as in a terminal. A run started in
# the background of a shell without job control ignores SIGINT, and every child inherits that: a
# server would never see the Ctrl-C. The children get the default back (a Python handler becomes
# the default in a child).
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def client(tmp_path):
    """A client on a fresh directory, closed after the test."""
    import nimbat._nimbat_core as core

    c = core.TarnLocalClient(str(tmp_path))
    yield c
    c.close()


# A wire server on a free loopback port around a fresh client (tests may define their own), and a
# PyMongo client of it.
@pytest.fixture
def server(tmp_path):
    from wire_harness import running_server

    with running_server(tmp_path) as running:
        yield running


@pytest.fixture
def mongo(server):
    from pymongo import MongoClient

    with MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=60000) as client:
        yield client
