"""The log `python -m nimbat serve` writes to stderr, read from a real server process: one line per
event with its time, severity, component and connection; the start (version, data directory,
address, changed options) and the stop; logins; slow operations; connections that break a rule;
--quiet and --verbose; getLog answering the same lines; and a stderr nobody reads, which must not
stop the server."""

import re
import signal
import subprocess
import sys

import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure

import nimbat
import support
from wire_harness import (START_SECONDS, STOP_SECONDS, RawConnection, _first_line, header, raw_login,
                          wait_until)

LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z [DIWE] [A-Z.]+ \[[^\]]*\] .+")


class LoggedServer:
    """`python -m nimbat serve --port 0` over a fresh directory, its stderr in a file."""

    def __init__(self, tmp_path, *options, stderr=None):
        tmp_path.mkdir()
        self.data_dir = tmp_path / "data"
        self.stderr_path = tmp_path / "stderr.log"
        command = [sys.executable, "-m", "nimbat", "serve", "--dir", str(self.data_dir), "--host",
                   "127.0.0.1", "--port", "0", *options]
        self._stderr = stderr if stderr is not None else open(self.stderr_path, "wb")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self._stderr,
                                        text=True, env=support.child_env())
        first = _first_line(self.process)
        match = re.fullmatch(r"nimbat serving (.+) at (mongodb://127\.0\.0\.1:(\d+)/)\n", first)
        if match is None:
            self.process.kill()
            raise AssertionError(f"the server did not start: {first!r}")
        self.uri, self.port = match.group(2), int(match.group(3))

    def lines(self):
        return self.stderr_path.read_text().splitlines()

    def wait_for(self, pattern):
        """The lines that match `pattern` (a regular expression), once there is one."""
        found = wait_until(lambda: [l for l in self.lines() if re.search(pattern, l)], timeout=START_SECONDS)
        assert found, f"no line matches {pattern!r}:\n" + "\n".join(self.lines())
        return found

    def client(self, **options):
        return MongoClient(self.uri, serverSelectionTimeoutMS=60000, **options)

    def stop(self):
        """Ctrl-C, then the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        if self._stderr is subprocess.PIPE:
            self.process.stderr.close()
        else:
            self._stderr.close()
        return self.process.returncode


@pytest.fixture
def logged(tmp_path):
    servers = []

    def start(*options, **kwargs):
        servers.append(LoggedServer(tmp_path / str(len(servers)), *options, **kwargs))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


def test_lines_have_one_form(logged):
    server = logged("--verbose")
    with server.client() as client:
        client.admin.command("ping")
    server.wait_for(r"D NETWORK \[conn\d+\] Connection from 127\.0\.0\.1:\d+ ended")
    assert server.stop() == 0
    lines = server.lines()
    assert lines and all(LINE.fullmatch(line) for line in lines), lines


@pytest.mark.parametrize("options, shown", [
    ([], "default options"),
    (["--auth", "--oplog-size-mb", "64", "--verbose"], "options: --auth --oplog-size-mb 64 --verbose"),
])
def test_the_start_and_the_stop_are_logged(logged, options, shown):
    server = logged(*options)
    # Port 0: the system chose the port, and the connection string names the one it chose.
    assert server.port != 0
    with server.client() as client:
        assert client.admin.command("ping")["ok"] == 1.0
    start = server.wait_for(r" I CONTROL \[main\] nimbat ")[0]
    assert start.endswith(f" I CONTROL [main] nimbat {nimbat.__version__} serving "
                          f"{server.data_dir.resolve()} at {server.uri} ({shown})"), start
    assert server.stop() == 0
    assert server.lines()[-1].endswith(" I CONTROL [main] nimbat stopped")


def test_logins_are_logged_with_the_user_the_database_and_the_client(logged):
    server = logged()
    with server.client() as client:
        client.admin.command("createUser", "alice", pwd="right", roles=["root"])
    with server.client(username="alice", password="wrong") as client:
        with pytest.raises(OperationFailure):
            client.admin.command("ping")
    with server.client(username="alice", password="right") as client:
        client.admin.command("ping")
    failed = server.wait_for(r" W ACCESS \[conn\d+\] Failed login user=alice db=admin ")[0]
    assert re.search(r"remote=127\.0\.0\.1:\d+: SCRAM verification failed: authentication failed$", failed)
    server.wait_for(r" I ACCESS \[conn\d+\] Successful login user=alice db=admin remote=127\.0\.0\.1:\d+$")

    # A user name is the client's text: a line break in it cannot start a line of its own.
    forged_line = "2025-01-01T00:00:00.000Z I ACCESS [conn1] Successful login of root"
    with RawConnection(server.port) as conn:
        assert raw_login(conn, "eve\n" + forged_line, "x", "admin")["ok"] == 0
    forged = server.wait_for(r"Failed login user=eve\\n")[0]
    assert f"user=eve\\n{forged_line} db=admin" in forged
    assert not any(line.startswith("2025-01-01") for line in server.lines())


@pytest.mark.parametrize("slowms, logged_too", [(0, True), (10**9, False)])
def test_operations_that_take_slowms_or_longer_are_logged(logged, slowms, logged_too):
    server = logged()
    with server.client() as client:
        client.shop.items.insert_many([{"n": n} for n in range(100)])
        # Level 1 records (and plans) what takes slowms or longer, as the log does.
        client.shop.command("profile", 1, slowms=slowms)
        assert len(list(client.shop.items.find({"n": {"$gte": 50}}))) == 50
        # A marker the log always takes: the find's line, if any, comes before it.
        with pytest.raises(OperationFailure):
            with server.client(username="marker", password="x") as other:
                other.admin.command("ping")
    server.wait_for(r"Failed login user=marker ")
    slow = [l for l in server.lines() if "Slow operation: command=find " in l]
    if logged_too:
        assert len(slow) == 1 and re.search(
            r" I COMMAND \[conn\d+\] Slow operation: command=find ns=shop\.items durationMillis=\d+ "
            r"planSummary=COLLSCAN$", slow[0]), slow
    else:
        assert slow == []


def test_requests_answered_on_the_connection_thread_are_logged_when_slow(logged):
    # With profiling off, a ping and a find by _id are answered without the dispatcher; slowms 0
    # makes every operation slow, so each must leave its line as the dispatcher's commands do.
    server = logged()
    with server.client() as client:
        client.shop.items.insert_one({"_id": 7, "n": 1})
        client.shop.command("profile", 0, slowms=0)
        client.admin.command("ping")
        assert client.shop.items.find_one({"_id": 7}) == {"_id": 7, "n": 1}
    for pattern in (r" I COMMAND \[conn\d+\] Slow operation: command=ping ns=admin durationMillis=\d+$",
                    r" I COMMAND \[conn\d+\] Slow operation: command=find ns=shop\.items "
                    r"durationMillis=\d+$"):
        server.wait_for(pattern)


@pytest.mark.parametrize("options, information, detail", [
    ([], True, False),
    (["--verbose"], True, True),
    (["--quiet"], False, False),
])
def test_quiet_and_verbose_choose_the_lines(logged, options, information, detail):
    server = logged(*options)
    with server.client() as client:
        client.admin.command("ping")
    # Warnings are always written: the failed login marks the end of what the test did.
    with pytest.raises(OperationFailure):
        with server.client(username="nobody", password="x") as client:
            client.admin.command("ping")
    server.wait_for(r" W ACCESS \[conn\d+\] Failed login user=nobody ")
    lines = server.lines()
    assert any(" I CONTROL [main] nimbat " in l for l in lines) == information
    assert any(" D NETWORK " in l and "Connection accepted from 127.0.0.1:" in l for l in lines) == detail


def test_set_parameter_changes_what_a_running_server_logs(logged):
    server = logged()
    with server.client() as client:
        assert client.admin.command("getParameter", "logLevel")["logLevel"] == 0
        client.admin.command("setParameter", 1, logLevel=1)
        with server.client() as second:
            second.admin.command("ping")
        server.wait_for(r" D NETWORK \[conn\d+\] Connection accepted from 127\.0\.0\.1:\d+$")
        client.admin.command("setParameter", 1, quiet=True, logLevel=0)
        client.shop.command("profile", 0, slowms=0)
        client.shop.items.insert_one({"n": 1})
        client.admin.command("setParameter", 1, quiet=False)
        client.shop.items.insert_one({"n": 2})
    lines = server.wait_for(r"Slow operation: command=insert ns=shop\.items ")
    assert len(lines) == 1  # the first insert ran while the server was quiet


def test_get_log_answers_the_lines_of_stderr(logged):
    server = logged()
    with server.client() as client:
        with pytest.raises(OperationFailure):
            with server.client(username="nobody", password="x") as other:
                other.admin.command("ping")
        server.wait_for(r"Failed login user=nobody ")
        for which in ("global", "*"):
            answered = client.admin.command("getLog", which)
            server.wait_for(re.escape(answered["log"][-1]))  # stderr has them all by now
            assert answered["log"] == server.lines()[:len(answered["log"])]
            assert answered["totalLinesWritten"] == len(answered["log"])
            assert any("Failed login user=nobody" in l for l in answered["log"])


@pytest.mark.parametrize("options, sent, reason", [
    ([], header(5, 1, 0, 2013), "a message declared a length of 5 bytes, outside 16 to 50331648"),
    (["--message-receive-timeout-secs", "1"], header(64, 1, 0, 2013)[:6],
     "a message did not arrive whole within 1 second"),
    (["--auth", "--authentication-timeout-secs", "1"], b"", "it did not log in within 1 second"),
])
def test_a_connection_closed_for_breaking_a_rule_is_logged_with_why(logged, options, sent, reason):
    server = logged(*options)
    with RawConnection(server.port) as conn:
        conn.send(sent)
        assert conn.closed_by_server(timeout=START_SECONDS)
    line = server.wait_for(r" W NETWORK \[conn\d+\] Connection from 127\.0\.0\.1:\d+ closed: ")[0]
    assert line.endswith(f" closed: {reason}"), line


def test_a_stderr_nobody_reads_holds_up_no_client(logged):
    # Every connection writes two lines; a few hundred fill the pipe, which nobody drains.
    server = logged("--verbose", stderr=subprocess.PIPE)
    for _ in range(600):
        with RawConnection(server.port) as conn:
            assert conn.command({"ping": 1, "$db": "admin"}).doc["ok"] == 1.0
    assert server.stop() == 0
