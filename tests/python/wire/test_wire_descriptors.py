"""A server short of file descriptors: it raises its soft limit to the hard one, serves fewer
connections than its descriptors allow, and when accept still fails for want of them it waits
instead of trying again at once. Either way it stays idle with a flood of clients at its door, goes
on answering the clients it has, and accepts again once descriptors come free.

The servers run as processes under `prlimit`, so that their limits are not the test's."""

import os
import shutil
import socket
import sys
import time

import pytest

from wire_harness import RawConnection, child_process, free_port, serve_command, wait_until

pytestmark = pytest.mark.skipif(shutil.which("prlimit") is None, reason="needs prlimit")

FLOOD = 400
# How long the server's CPU time is watched, and the most it may use meanwhile. A server that tries
# accept again at once spins at a core or more (several seconds here); an idle one uses next to
# nothing. The bound leaves room for a busy machine.
WATCH_SECONDS = 3
MAX_CPU_SECONDS = 1.0

# Run as `python -c SERVE_AND_FILL DIR PORT`: serves DIR, then opens /dev/null until no descriptor
# is left, says "full", and closes them all again when it reads a line.
SERVE_AND_FILL = """
import os, sys
import nimbat._nimbat_core as core
from nimbat.serve import build_server
client = core.TarnLocalClient(sys.argv[1])
server = build_server(client, "127.0.0.1", int(sys.argv[2]))
server.start()
print("serving", flush=True)
sys.stdin.readline()
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
print("full", flush=True)
sys.stdin.readline()
for fd in held:
    os.close(fd)
print("freed", flush=True)
sys.stdin.readline()
server.stop()
"""


def serve_under(data_dir, port, nofile):
    return child_process(["prlimit", f"--nofile={nofile}", *serve_command(data_dir, port)], "nimbat serving")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ping(conn):
    return conn.command({"ping": 1, "$db": "admin"}).doc["ok"] == 1.0


def connections(conn):
    return conn.command({"serverStatus": 1, "$db": "admin"}).doc["connections"]["current"]


def flood(port):
    """FLOOD connections begun without waiting for any of them to be accepted."""
    sockets = []
    for _ in range(FLOOD):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sockets.append(s)
    return sockets


def served(port):
    try:
        with RawConnection(port, timeout=10) as conn:
            return ping(conn)
    except (OSError, EOFError):
        return False


def cpu_while_idle(pid):
    before = cpu_seconds(pid)
    time.sleep(WATCH_SECONDS)
    return cpu_seconds(pid) - before


def test_a_flood_past_the_descriptor_limit_leaves_the_server_idle_and_serving(tmp_path):
    port = free_port()
    with serve_under(tmp_path, port, 200) as server, RawConnection(port, timeout=60) as watcher:
        clients = flood(port)
        try:
            # The server takes what its descriptors allow, keeping some for itself, and turns the
            # rest away.
            assert wait_until(lambda: connections(watcher) > 50, 60)
            used = cpu_while_idle(server.pid)
            assert used < MAX_CPU_SECONDS, f"{used:.2f} s of CPU in {WATCH_SECONDS} s of idling"
            assert connections(watcher) <= 200 - 64
            assert ping(watcher)
        finally:
            for s in clients:
                s.close()
        assert wait_until(lambda: served(port), 60)


def test_the_soft_descriptor_limit_is_raised_to_the_hard_one(tmp_path):
    with serve_under(tmp_path, free_port(), "200:4096") as server:
        with open(f"/proc/{server.pid}/limits") as limits:
            line = next(line for line in limits if line.startswith("Max open files"))
        assert line.split()[3:5] == ["4096", "4096"], line


def test_accept_waits_while_the_process_has_no_descriptor_left(tmp_path):
    port = free_port()
    command = ["prlimit", "--nofile=256", sys.executable, "-c", SERVE_AND_FILL, str(tmp_path), str(port)]
    with child_process(command, "serving") as server, RawConnection(port, timeout=60) as watcher:
        assert ping(watcher)  # accepted before the descriptors run out
        server.stdin.write("\n")
        server.stdin.flush()
        assert server.stdout.readline().startswith("full")
        clients = flood(port)
        try:
            used = cpu_while_idle(server.pid)
            assert used < MAX_CPU_SECONDS, f"{used:.2f} s of CPU in {WATCH_SECONDS} s of idling"
            assert ping(watcher)
        finally:
            for s in clients:
                s.close()
        server.stdin.write("\n")
        server.stdin.flush()
        assert server.stdout.readline().startswith("freed")
        assert wait_until(lambda: served(port), 60)
        server.stdin.write("\n")
        server.stdin.flush()
