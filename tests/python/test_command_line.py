"""`python -m nimbat`: help and version answer and succeed; a command line the server cannot take is
refused before anything starts, in one line naming the option, with exit status 2 and no
traceback."""

import re
import subprocess
import sys
import tomllib

import pytest

import nimbat
import support


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "nimbat", *args], env=support.child_env(), cwd=cwd,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("args, shown", [
    (["--help"], re.compile(r"^usage: python -m nimbat .*\n.*\ncommands:\n  serve ", re.S)),
    (["-h"], re.compile(r"^usage: python -m nimbat .*\n  serve ", re.S)),
    (["--version"], re.compile(rf"^nimbat {re.escape(nimbat.__version__)}\n$")),
    (["serve", "--help"], re.compile(r"^usage: python -m nimbat serve .*--quiet.*--verbose", re.S)),
])
def test_help_and_version_answer_on_stdout_and_succeed(args, shown):
    done = run(*args)
    assert (done.returncode, done.stderr) == (0, "")
    assert shown.search(done.stdout), done.stdout


@pytest.mark.parametrize("args, complaint", [
    ([], "name a command"),
    (["bogus"], "unknown command 'bogus'"),
])
def test_a_missing_or_unknown_command_is_a_usage_error(args, complaint):
    done = run(*args)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("usage: python -m nimbat ") and complaint in done.stderr


@pytest.mark.parametrize("options, named", [
    (["--port", "99999"], "argument --port: expected a whole number from 0 to 65535, not '99999'"),
    (["--port", "-1"], "argument --port: expected a whole number from 0 to 65535, not '-1'"),
    (["--port", "http"], "argument --port: expected a whole number from 0 to 65535, not 'http'"),
    (["--max-connections", "0"], "argument --max-connections: expected a whole number from 1 to"),
    (["--max-connections", "-5"], "argument --max-connections: expected a whole number from 1 to"),
    (["--tls-cert-file", "server.pem"], "--tls-cert-file and --tls-key-file go together: give both"),
    (["--tls-key-file", "server.key"], "--tls-cert-file and --tls-key-file go together: give both"),
    (["--quiet", "--verbose"], "argument --verbose: not allowed with argument --quiet"),
])
def test_options_the_server_cannot_take_are_refused_in_one_line(tmp_path, options, named):
    data_dir = tmp_path / "data"
    done = run("serve", "--dir", str(data_dir), *options)
    assert done.returncode == 2 and done.stdout == ""
    last = done.stderr.strip().splitlines()[-1]
    assert last == f"python -m nimbat serve: error: {named}" or last.startswith(
        f"python -m nimbat serve: error: {named}"), done.stderr
    assert "Traceback" not in done.stderr and "tls_cert_file" not in done.stderr
    assert not data_dir.exists()  # refused before anything was made


def test_the_version_is_the_package_version():
    with open(support.REPO / "pyproject.toml", "rb") as f:
        assert nimbat.__version__ == tomllib.load(f)["project"]["version"]
