"""What the Python suites share: where the build is, the tools it built, and the environment of
the child processes some tests start.

The build is NIMBAT_BUILD_DIR when set, else the release build of this checkout
(<repository>/build/release). A build without its importable package or its tools fails the tests
that need them; nothing is skipped for want of a build.
"""

import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("NIMBAT_BUILD_DIR") or REPO / "build" / "release").resolve()
PACKAGE_ROOT = BUILD_DIR / "python"


def built_tool(name):
    """The path of a helper program the build makes in tools/; fails the test when it is missing."""
    path = BUILD_DIR / "tools" / name
    if not path.exists():
        pytest.fail(f"{name} is not built at {path}: run `make build` (or set NIMBAT_BUILD_DIR)")
    return path


def child_env(**extra):
    """The environment for a child Python process: this one's, with the same import path. A library
    preloaded in `extra` comes after those this process was started with (a sanitizer's runtime
    must stay first)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    preload = extra.pop("LD_PRELOAD", None)
    env.update(extra)
    if preload:
        env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), preload]))
    return env


def run_python(code, *args, **kwargs):
    """Runs `code` in a child interpreter with child_env(); keyword arguments go to subprocess.run
    (an `env` mapping is added to child_env())."""
    env = child_env(**kwargs.pop("env", {}))
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, **kwargs)


def run_threads(work, count):
    """Runs work(k) for k in range(count) on as many threads at once and fails with every
    exception they raised."""
    import threading

    errors = []

    def guarded(k):
        try:
            work(k)
        except Exception as exc:  # gathered for the assertion below
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
