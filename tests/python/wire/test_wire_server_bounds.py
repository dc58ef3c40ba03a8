"""What clients can make the server hold, for the server as a whole: one memory budget for the replies
clients leave unread and the messages in flight (decompressed ones counted before they are inflated),
a small reply backlog before login, error texts that repeat little of what a client sent, a deadline to
log in and one for each message to arrive, an answer to a client past the connection limit, and
connections that end together costing time linear in their number.

The memory tests run the server in a process of its own under an address-space cap (so that a server
that would take everything fails instead of taking the machine) and read its peak resident memory from
/proc."""

import os
import resource
import socket
import threading
import uuid

import bson
import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure, ServerSelectionTimeoutError

import nimbat._nimbat_core as core
from nimbat.serve import build_server
from wire_harness import (OP_MSG, OP_REPLY, RawConnection, Reply, ServerProcess, op_msg, op_query,
                          raw_login, read_message, running_server, wait_until)

MIB = 1 << 20
ADDRESS_SPACE_CAP = 4 << 30
# Far beyond any wait below on a quiet machine: only a server that never acts takes this long.
GIVE_UP_SECONDS = 120


def capped(server):
    """`server` (a ServerProcess, not started) run under ADDRESS_SPACE_CAP."""
    server.command = ["prlimit", f"--as={ADDRESS_SPACE_CAP}", *server.command]
    return server


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_status(conn):
    reply = conn.command({"serverStatus": 1, "$db": "admin"}).doc
    assert reply["ok"] == 1.0, reply
    return reply


def open_connections(conn):
    return server_status(conn)["connections"]["current"]


def ping(port):
    with RawConnection(port, timeout=60) as conn:
        return conn.command({"ping": 1, "$db": "admin"}).doc["ok"] == 1.0


def stalled_socket(port):
    """A connection whose client takes hardly any bytes until it reads."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    return s


def replies_taken(sock, most):
    """Reads up to `most` replies from `sock`; how many came before the server closed it."""
    sock.settimeout(GIVE_UP_SECONDS)
    for count in range(most):
        try:
            if read_message(sock) is None:
                return count
        except ConnectionResetError:
            return count
    return most


@pytest.fixture
def users(tmp_path):
    """A data directory with a root user (root/rootpw on admin) and a user without rights beyond its
    database (writer/writerpw, readWrite on app)."""
    with running_server(tmp_path) as plain, MongoClient("127.0.0.1", plain.port) as c:
        c.admin.command("createUser", "root", pwd="rootpw", roles=["root"])
        c.app.command("createUser", "writer", pwd="writerpw", roles=[{"role": "readWrite", "db": "app"}])
    return tmp_path


def root_watcher(port):
    conn = RawConnection(port, timeout=60)
    assert raw_login(conn, "root", "rootpw", "admin")["ok"] == 1.0
    return conn


# --- before login ---------------------------------------------------------------------------------

@pytest.mark.parametrize("mechanism, named", [
    ("PLAIN", "PLAIN"),
    ("M" * 60000, "M" * 100 + "..."),
    # Three bytes a character: the text is cut before the character that would pass 100 bytes.
    ("€" * 20000, "€" * 33 + "..."),
], ids=["short", "long", "multibyte"])
def test_an_unsupported_sasl_mechanism_is_named_in_at_most_100_bytes(tmp_path, mechanism, named):
    with running_server(tmp_path, auth_required=True) as server, RawConnection(server.port) as conn:
        reply = conn.command({"saslStart": 1, "mechanism": mechanism, "payload": b"n,,n=u,r=abc",
                              "$db": "admin"}).doc
    assert (reply["code"], reply["errmsg"]) == (18, "unsupported SASL mechanism: " + named)


def test_clients_that_never_log_in_nor_read_hold_at_most_a_small_backlog_each(users):
    # Sixteen clients pipeline 55,000 buildInfo requests each (3 MB) and read nothing: 30 MB of
    # replies each, well below the 64 MiB a logged-in client may leave unread. Before login a
    # connection may leave only 1 MiB unread: each is closed long before its replies are made.
    with capped(ServerProcess(users, "--auth")) as server, root_watcher(server.port) as watcher:
        before = peak_mib(server.pid)
        batch = op_msg({"buildInfo": 1, "$db": "admin"}) * 55000
        clients = [stalled_socket(server.port) for _ in range(16)]
        try:
            senders = [threading.Thread(target=s.sendall, args=(batch,)) for s in clients]
            for sender in senders:
                sender.start()
            assert wait_until(lambda: open_connections(watcher) == 1, GIVE_UP_SECONDS), \
                "the connections that never read were not closed"
            for sender in senders:
                sender.join(GIVE_UP_SECONDS)
        finally:
            for s in clients:
                s.close()
        grown = peak_mib(server.pid) - before
        assert grown < 64, f"the server grew by {grown:.0f} MiB"
        assert ping(server.port)


# --- the budget of all connections ----------------------------------------------------------------

def socket_send_buffer_mib():
    """The most a TCP socket's send buffer grows to: what the server's kernel takes of its replies
    on top of what the server queues."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as limits:
        return int(limits.read().split()[2]) / MIB


def test_the_oldest_unread_replies_are_closed_first_when_all_pass_the_budget(tmp_path):
    # A budget of 90 MiB; three clients each leave 40 MiB of replies unread, less what the kernel
    # takes (at most 8 MiB): far below the 64 MiB one connection may hold. The first two fit (80 MiB
    # at most); the third takes the total past the budget (93 MiB at least), and the first, whose
    # client stopped reading longest ago, is closed for it, and only the first.
    if socket_send_buffer_mib() > 8:
        pytest.skip("socket send buffers of this machine take more than 8 MiB")
    with capped(ServerProcess(tmp_path, "--wire-memory-budget-mb", "90")) as server, \
            RawConnection(server.port, timeout=60) as watcher:
        assert watcher.command({"insert": "t", "documents": [{"_id": 1, "pad": "x" * MIB}],
                                "$db": "app"}).doc["n"] == 1
        before = peak_mib(server.pid)
        finds = b"".join(op_msg({"find": "t", "$db": "app"}, request_id=i) for i in range(40))
        stalled = []
        try:
            for _ in range(3):
                queries = server_status(watcher)["opcounters"]["query"]
                stalled.append(stalled_socket(server.port))
                stalled[-1].sendall(finds)
                # All 40 answered: the replies the socket did not take wait in the server.
                assert wait_until(lambda: server_status(watcher)["opcounters"]["query"] == queries + 40,
                                  GIVE_UP_SECONDS)
            assert wait_until(lambda: open_connections(watcher) == 3, GIVE_UP_SECONDS)
            grown = peak_mib(server.pid) - before
            taken = [replies_taken(s, 40) for s in stalled]
        finally:
            for s in stalled:
                s.close()
        assert taken[0] < 40 and taken[1:] == [40, 40], taken
        assert grown < 90 + 64, f"the server grew by {grown:.0f} MiB"
        assert ping(server.port)


def test_compression_bombs_after_login_stay_within_the_budget(tmp_path):
    # 40 clients each send a 47 KB message three times that inflates to 47 MiB (a ping with a long
    # field): 5.6 GiB inflated in all, 1.8 GiB at once, and as much again in Python. A message
    # counts against the budget (256 MiB here) at its declared size, twice (its bytes and the
    # command made of them), before it is inflated; one that does not fit closes its connection.
    bomb = core.encode_compressed(op_msg({"ping": 1, "x": "a" * (47 * MIB), "$db": "admin"}, 3), 2)
    assert len(bomb) < 64 * 1024
    outcomes = []

    def client(port):
        answered = 0
        try:
            with RawConnection(port, timeout=GIVE_UP_SECONDS) as conn:
                for _ in range(3):
                    conn.send(bomb)
                    reply = conn.reply()
                    assert reply.response_to == 3 and reply.doc["ok"] == 1.0
                    answered += 1
        except (EOFError, ConnectionError):
            pass
        outcomes.append(answered)

    with capped(ServerProcess(tmp_path, "--wire-memory-budget-mb", "256")) as server:
        before = peak_mib(server.pid)
        clients = [threading.Thread(target=client, args=(server.port,)) for _ in range(40)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join()
        grown = peak_mib(server.pid) - before
        assert len(outcomes) == 40 and 3 in outcomes, outcomes
        # The budget, and the connections' threads beside it.
        assert grown < 256 + 32, f"the server grew by {grown:.0f} MiB"
        assert ping(server.port)


# --- deadlines ------------------------------------------------------------------------------------

def test_a_connection_must_log_in_within_the_deadline(users):
    with ServerProcess(users, "--auth", "--authentication-timeout-secs", "2") as server:
        idle = RawConnection(server.port)
        chatty = RawConnection(server.port)
        logged_out = RawConnection(server.port)
        logged_in = RawConnection(server.port)
        try:
            assert raw_login(logged_in, "writer", "writerpw", "app")["ok"] == 1.0
            assert raw_login(logged_out, "writer", "writerpw", "app")["ok"] == 1.0
            # Logging out starts the time to log in again.
            assert logged_out.command({"logout": 1, "$db": "app"}).doc["ok"] == 1.0

            def closed_while_talking():
                try:
                    return chatty.command({"hello": 1, "$db": "admin"}).doc["ok"] != 1.0
                except (EOFError, ConnectionError):
                    return True

            assert wait_until(closed_while_talking, GIVE_UP_SECONDS, interval=0.2)
            assert idle.closed_by_server(GIVE_UP_SECONDS)
            assert logged_out.closed_by_server(GIVE_UP_SECONDS)
            assert logged_in.command({"find": "t", "$db": "app"}).doc["ok"] == 1.0
        finally:
            for conn in (idle, chatty, logged_out, logged_in):
                conn.close()


def test_without_authentication_there_is_no_login_deadline(tmp_path):
    with ServerProcess(tmp_path, "--authentication-timeout-secs", "1",
                       "--message-receive-timeout-secs", "1") as server:
        with RawConnection(server.port) as quiet, RawConnection(server.port) as partial:
            # A connection that leaves a message half sent is closed by its own deadline, long
            # after a login deadline would have passed for the quiet one.
            partial.send(op_msg({"ping": 1, "$db": "admin"})[:10])
            assert partial.closed_by_server(GIVE_UP_SECONDS)
            assert quiet.command({"ping": 1, "$db": "admin"}).doc["ok"] == 1.0


@pytest.mark.parametrize("auth", [False, True])
def test_a_message_must_arrive_within_the_deadline_once_it_has_begun(users, auth):
    options = ["--message-receive-timeout-secs", "2"] + (["--auth"] if auth else [])
    with ServerProcess(users, *options) as server:
        message = op_msg({"hello": 1, "$db": "admin"})
        with RawConnection(server.port) as prompt:
            # A message in two parts sent without delay is answered.
            prompt.send(message[:7])
            prompt.send(message[7:])
            assert prompt.reply().doc["ok"] == 1.0
        with RawConnection(server.port) as slow:
            # A byte every half second keeps the connection busy, but the message never whole.
            stop = threading.Event()

            def trickle():
                for byte in message:
                    if stop.wait(0.5):
                        return
                    try:
                        slow.send(bytes([byte]))
                    except OSError:
                        return

            sender = threading.Thread(target=trickle)
            sender.start()
            try:
                assert slow.closed_by_server(GIVE_UP_SECONDS)
            finally:
                stop.set()
                sender.join()


# --- the connection limit -------------------------------------------------------------------------

@pytest.mark.parametrize("legacy", [False, True])
def test_a_client_past_the_connection_limit_is_answered_before_the_close(tmp_path, legacy):
    with running_server(tmp_path, max_connections=1) as server, RawConnection(server.port) as first:
        assert first.command({"ping": 1, "$db": "admin"}).doc["ok"] == 1.0
        with RawConnection(server.port) as second:
            hello = {"hello": 1, "$db": "admin"}
            second.send(op_query(hello, 7) if legacy else op_msg(hello, 7))
            reply = second.reply()
            assert reply.op_code == (OP_REPLY if legacy else OP_MSG) and reply.response_to == 7
            assert (reply.doc["ok"], reply.doc["code"], reply.doc["codeName"]) == (0, 96, "OperationFailed")
            assert reply.doc["errmsg"].startswith("too many connections: the server serves at most 1 at once")
            assert second.closed_by_server()
        assert first.command({"ping": 1, "$db": "admin"}).doc["ok"] == 1.0


def test_a_driver_past_the_connection_limit_shows_why(tmp_path):
    with running_server(tmp_path, max_connections=1) as server, RawConnection(server.port) as first:
        assert first.command({"ping": 1, "$db": "admin"}).doc["ok"] == 1.0
        with MongoClient("127.0.0.1", server.port, serverSelectionTimeoutMS=2000) as client:
            with pytest.raises(ServerSelectionTimeoutError, match="too many connections"):
                client.admin.command("ping")


def test_connections_that_never_log_in_give_their_slots_back(users):
    # Every slot taken by a client that never logs in: a user is turned away with the reason, and
    # served once their time to log in has run out.
    with ServerProcess(users, "--auth", "--max-connections", "8",
                       "--authentication-timeout-secs", "3") as server:
        squatters = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(8)]
        try:
            def served():
                with MongoClient("127.0.0.1", server.port, username="writer", password="writerpw",
                                 authSource="app", serverSelectionTimeoutMS=2000) as client:
                    try:
                        return client.app.t.count_documents({}) == 0
                    except (OperationFailure, ServerSelectionTimeoutError) as e:
                        assert "too many connections" in str(e)
                        return False

            assert wait_until(served, GIVE_UP_SECONDS, interval=0.2)
        finally:
            for s in squatters:
                s.close()


# --- parameters -----------------------------------------------------------------------------------

@pytest.mark.parametrize("name, default, highest", [
    ("wireMemoryBudgetMB", 1024, 1 << 30),
    ("authenticationTimeoutSecs", 60, 86400),
    ("messageReceiveTimeoutSecs", 60, 86400),
])
def test_the_bounds_are_server_parameters(tmp_path, name, default, highest):
    with running_server(tmp_path) as server, MongoClient("127.0.0.1", server.port) as client:
        admin = client.admin
        assert admin.command("getParameter", name)[name] == default
        for refused in (0, highest + 1):
            with pytest.raises(OperationFailure, match=f"must be between 1 and {highest}"):
                admin.command("setParameter", 1, **{name: refused})
        assert admin.command("setParameter", 1, **{name: 5})["was"][name] == {"was": default, "now": 5}
        assert admin.command("getParameter", name)[name] == 5


@pytest.mark.parametrize("options, error", [
    ({"wire_memory_budget_mb": 0}, ValueError),
    ({"authentication_timeout_secs": 86401}, ValueError),
    ({"message_receive_timeout_secs": True}, ValueError),
    ({"ttl_monitor_sleep_secs": 1.5}, ValueError),
    ({"login_timeout_secs": 5}, TypeError),
])
def test_build_server_refuses_a_bound_out_of_its_range(tmp_path, options, error):
    with core.TarnLocalClient(str(tmp_path)) as client, pytest.raises(error):
        build_server(client, "127.0.0.1", 0, **options)


# --- many connections ending at once --------------------------------------------------------------

CONNECTIONS = 4000
# Closing 4,000 connections that each used a session costs about a second of the server's CPU;
# when each of their threads, waiting its turn for the interpreter, woke every few milliseconds
# until all had passed, it cost over ten seconds. The bound leaves room for a busy machine, and the
# lesser of two rounds is judged: a machine busy elsewhere can cost one round several seconds, the
# fault costs every round.
MAX_CLOSE_CPU_SECONDS = 4.0
ROUNDS = 2


def close_cost(server, watcher):
    """The server's CPU seconds to close CONNECTIONS connections that each pinged with a session."""
    clients = []
    try:
        for _ in range(CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", server.port))
            lsid = {"id": bson.Binary(uuid.uuid4().bytes, 4)}
            s.sendall(op_msg({"ping": 1, "lsid": lsid, "$db": "admin"}))
            clients.append(s)
        for s in clients:
            s.settimeout(GIVE_UP_SECONDS)
            assert Reply(read_message(s)).doc["ok"] == 1.0
        used_before = cpu_seconds(server.pid)
    finally:
        for s in clients:
            s.close()
    assert wait_until(lambda: open_connections(watcher) == 1, GIVE_UP_SECONDS)
    return cpu_seconds(server.pid) - used_before


def test_closing_thousands_of_connections_at_once_costs_linear_time(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < CONNECTIONS + 256:
        pytest.skip(f"needs {CONNECTIONS + 256} open files")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        with ServerProcess(tmp_path, "--max-connections", str(CONNECTIONS + 10)) as server, \
                RawConnection(server.port, timeout=GIVE_UP_SECONDS) as watcher:
            used = [close_cost(server, watcher) for _ in range(ROUNDS)]
            assert min(used) < MAX_CLOSE_CPU_SECONDS, \
                f"{', '.join(f'{u:.1f}' for u in used)} s of CPU to close {CONNECTIONS} connections"
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
