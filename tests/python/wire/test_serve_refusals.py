"""`python -m nimbat serve` on a directory it cannot serve: one line on stderr and a failing exit
status, never a traceback."""

import contextlib
import subprocess
import sys

import pytest

import nimbat._nimbat_core as core
import support


@contextlib.contextmanager
def directory_in_use(tmp_path):
    with core.TarnLocalClient(str(tmp_path)):
        yield tmp_path, "Database already open. Cannot acquire lock."


@contextlib.contextmanager
def regular_file(tmp_path):
    path = tmp_path / "not-a-directory"
    path.write_text("")
    yield path, "File exists"


@pytest.mark.parametrize("unservable", [directory_in_use, regular_file])
def test_a_directory_that_cannot_be_served_is_refused_in_one_line(tmp_path, unservable):
    with unservable(tmp_path) as (path, reason):
        done = subprocess.run(
            [sys.executable, "-m", "nimbat", "serve", "--dir", str(path), "--port", "0"],
            env=support.child_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1, done.stderr
    assert reason in lines[0] and str(path) in lines[0]
    # The client's error nests the storage engine's: its lead is said once.
    assert "Storage error: Storage error:" not in lines[0]
