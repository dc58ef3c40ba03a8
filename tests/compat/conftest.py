"""Real clients against `python -m nimbat serve`, started as `make run` starts it.

The server runs as a subprocess on a free loopback port over a fresh data directory and is
stopped with Ctrl-C (SIGINT) afterwards. The Node.js clients come from node_modules here,
installed by scripts/setup from package-lock.json.
"""

import pytest

from compat_harness import serve


@pytest.fixture
def served(tmp_path):
    yield from serve(tmp_path)
