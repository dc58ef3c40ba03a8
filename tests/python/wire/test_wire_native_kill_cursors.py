"""killCursors answered by the connection threads without the GIL: the dispatcher's reply byte for
byte and its bookkeeping (opcounters, top) for every form it takes, and whatever it cannot answer
as the dispatcher does (an id of another kind, a field it does not read, a cursor made under a
login) goes the dispatcher's way. A cursor killed that way is gone at once, its session holds it
no more, and what it kept is let go without any later request taking the GIL; many threads
killing each other's cursors while getMores run on them all finish, each cursor gone once."""

import random
import struct
import subprocess
import sys
import textwrap
import threading
import uuid

import bson
import pytest
from bson.raw_bson import RawBSONDocument
from pymongo import MongoClient, monitoring

import nimbat._ffi_manifest as manifest
import nimbat._nimbat_core as core
from nimbat.serve import make_services
from wire_harness import RawConnection, ask, child_answer_holding_the_gil, dispatched_count, raw_login, running_server, unstamped, wait_until

DISPATCHER = {"comment": "the dispatcher's way"}  # a field only the dispatcher reads
LSID = {"id": bson.Binary(uuid.UUID("12345678-1234-4234-9234-123456789abc").bytes, 4)}
UNKNOWN = bson.Int64(2**40 + 1)  # the id of no cursor here (ids are drawn from 1 .. 2**63)


def fields(*pairs):
    """A document of `pairs` in their order, a key given twice kept twice (no dict can)."""
    body = b"".join(bson.encode({key: value})[4:-1] for key, value in pairs)
    return RawBSONDocument(struct.pack("<i", len(body) + 5) + body + b"\x00")


# Each case names the ids it kills through the cursors opened for it: ("open", i) is the i-th.
OPEN_0, OPEN_1 = ("open", 0), ("open", 1)
NATIVE = [
    {"cursors": [OPEN_0]},
    {"cursors": [OPEN_0, OPEN_1, UNKNOWN]},
    {"cursors": [UNKNOWN, OPEN_1, bson.Int64(-(2**40)), 7, -3]},
    {"cursors": [OPEN_0, OPEN_0, UNKNOWN, UNKNOWN]},
    {"cursors": []},
    {},
    {"cursors": [OPEN_1], "lsid": LSID},
    {"cursors": [OPEN_0], "$readPreference": {"mode": "primary"}, "$clusterTime": {"clusterTime": bson.Timestamp(1, 1)}},
]
DISPATCHED = [
    {"cursors": [OPEN_0, bson.Int64(5)]},  # an Int64 an Int32 holds
    {"cursors": [OPEN_0, True]},
    {"cursors": [OPEN_0, 1.0]},
    {"cursors": [OPEN_0, "1"]},
    {"cursors": OPEN_0},
    {"cursors": None},
    {"cursors": [OPEN_0], "maxTimeMS": 1000},
    {"cursors": [OPEN_0], "killCursors": ""},
    {"cursors": [OPEN_0], "killCursors": 1},
    {"cursors": [OPEN_0], "killCursors": "system.js"},
    {"cursors": [OPEN_0], "$db": "bad.name"},
    {"cursors": [OPEN_0], "txnNumber": bson.Int64(1), "lsid": LSID},
    {"cursors": [OPEN_0], "twice": ("cursors", [OPEN_1])},
    {"cursors": [OPEN_0], "twice": ("killCursors", "c")},
]


def request(case, opened, extra=None):
    """The killCursors of `case` naming the cursors `opened`, killCursors first, then its fields,
    `extra`, the field `case` gives twice and $db."""
    def named(value):
        if isinstance(value, list):
            return [named(v) for v in value]
        return opened[value[1]] if isinstance(value, tuple) else value

    pairs = [("killCursors", case.get("killCursors", "c"))]
    if "cursors" in case:
        pairs.append(("cursors", named(case["cursors"])))
    pairs += [(k, v) for k, v in case.items() if k not in ("killCursors", "cursors", "$db", "twice")]
    pairs += list((extra or {}).items())
    if "twice" in case:
        pairs.append((case["twice"][0], named(case["twice"][1])))
    pairs.append(("$db", case.get("$db", "app")))
    return fields(*pairs)


def tallies(raw, ns):
    status = raw.command({"serverStatus": 1, "$db": "admin"}).doc["opcounters"]
    top = raw.command({"top": 1, "$db": "admin"}).doc["totals"].get(ns, {})
    return status["command"], top.get("commands", {}).get("count", 0)


def open_cursors(raw, n=2):
    """The ids of `n` cursors left open on app.c, as Int64 as drivers send them back."""
    return [bson.Int64(raw.command({"find": "c", "batchSize": 1, "$db": "app"}).doc["cursor"]["id"])
            for _ in range(n)]


def with_ids_of(reply, ours, theirs):
    """`reply` with the ids `ours` written as those of `theirs` (two runs kill cursors of their own)."""
    for a, b in zip(ours, theirs):
        reply = reply.replace(struct.pack("<q", a), struct.pack("<q", b))
    return reply


@pytest.mark.parametrize("case,native", [(c, True) for c in NATIVE] + [(c, False) for c in DISPATCHED])
def test_a_kill_cursors_is_answered_and_counted_as_the_dispatcher_does(server, mongo, monkeypatch, case, native):
    mongo.app.c.insert_many([{"_id": i} for i in range(5)])
    calls = dispatched_count(monkeypatch)
    name, db = case.get("killCursors", "c"), case.get("$db", "app")
    ns = f"{db}.{name}" if isinstance(name, str) and name else db
    with RawConnection(server.port) as raw:
        theirs, ours = open_cursors(raw), open_cursors(raw)
        before = tallies(raw, ns)
        dispatched = ask(raw, request(case, theirs, DISPATCHER))
        middle = tallies(raw, ns)
        answered_before = len(calls)
        answered = ask(raw, request(case, ours))
        went_native = len(calls) == answered_before
        after = tallies(raw, ns)
        more = [raw.command({"getMore": i, "collection": "c", "$db": "app"}).doc for i in theirs + ours]
    assert went_native == native
    assert with_ids_of(unstamped(answered), ours, theirs) == unstamped(dispatched)
    # Each pair of tallies counts the killCursors, a serverStatus and a top on either way.
    assert [a - m for a, m in zip(after, middle)] == [m - b for m, b in zip(middle, before)]
    # The cursors one way killed, the other did too.
    assert [m.get("codeName") for m in more[:2]] == [m.get("codeName") for m in more[2:]]


def test_a_kill_cursors_on_a_connection_with_a_transaction_open_is_the_dispatchers(server, mongo, monkeypatch):
    mongo.app.c.insert_many([{"_id": i} for i in range(5)])
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        cursor_id = open_cursors(raw, 1)[0]
        assert raw.command({"startTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0
        answered_before = len(calls)
        reply = raw.command({"killCursors": "c", "cursors": [cursor_id], "$db": "app"}).doc
        assert len(calls) == answered_before + 1 and reply["cursorsKilled"] == [cursor_id]
        assert raw.command({"abortTransaction": 1, "lsid": LSID, "$db": "admin"}).doc["ok"] == 1.0


def test_a_cursor_killed_natively_is_gone(server, mongo):
    mongo.app.c.insert_many([{"_id": i} for i in range(5)])
    with RawConnection(server.port) as raw:
        cursor_id = open_cursors(raw, 1)[0]
        reply = raw.command({"killCursors": "c", "cursors": [cursor_id], "$db": "app"}).doc
        assert reply["cursorsKilled"] == [cursor_id] and reply["cursorsNotFound"] == []
        gone = raw.command({"getMore": cursor_id, "collection": "c", "$db": "app"}).doc
        assert (gone["ok"], gone["codeName"]) == (0.0, "CursorNotFound")
        again = raw.command({"killCursors": "c", "cursors": [cursor_id], "$db": "app"}).doc
        assert again["cursorsKilled"] == [] and again["cursorsNotFound"] == [cursor_id]


# Four sessions each hold a cursor and fill their connection's share of the session table; then, while the test holds the GIL,
# one cursor is closed and a fifth session asks for a count. The count is answered natively only
# if the killed cursor's session holds nothing any more, so that it can make room: with the session
# still counting the cursor it would take the dispatcher's way and wait for the GIL.
SESSION_CLIENT = textwrap.dedent("""
    import os, sys
    from pymongo import MongoClient
    from pymongo.errors import OperationFailure, PyMongoError
    client = MongoClient("127.0.0.1", int(sys.argv[1]), maxPoolSize=1, socketTimeoutMS=10000)
    c = client.app.c
    c.insert_many([{"_id": i} for i in range(3)])
    cursors = [c.find({}, batch_size=1, session=client.start_session()) for _ in range(4)]
    assert [next(cursor) for cursor in cursors] == [{"_id": 0}] * 4
    try:
        client.app.command("count", "c", session=client.start_session())
        sys.exit("the session table had room")
    except OperationFailure as exc:
        assert exc.code == 261, exc
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        cursors[0].close()
        os.write(1, b"%d\\n" % client.app.command("count", "c", session=client.start_session())["n"])
    except PyMongoError:
        os.write(1, b"waited\\n")
""")


def test_the_session_of_a_cursor_killed_natively_holds_nothing_at_once(tmp_path):
    services = make_services()
    services["session_registry"] = core.SessionRegistry(max_sessions=40)  # 4 a connection
    with running_server(tmp_path, services=services) as server:
        child = subprocess.Popen([sys.executable, "-c", SESSION_CLIENT, str(server.port)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            assert child.stdout.readline() == b"ready\n"
            assert child_answer_holding_the_gil(child) == b"3\n"
        finally:
            child.kill()
            child.wait()


def test_what_a_cursor_killed_natively_kept_is_let_go_and_counted_out_at_once(server):
    # The registry counts the list cursor's documents as about 300 MiB (they share one string). Were
    # they still counted after the kill, the next 300 MiB would push out the older small cursor to
    # stay under the 512 MiB bound. The list itself is let go by the registry's releaser: nothing
    # else takes the GIL here to do it.
    registry = server.services["cursor_registry"]
    text = "x" * (1 << 20)
    small, _ = registry.create("app.c", [{"_id": i, "p": text} for i in range(3)], 1)
    docs = [{"_id": i, "p": text} for i in range(300)]
    held = sys.getrefcount(docs)
    big, _ = registry.create("app.c", docs, 1)
    assert sys.getrefcount(docs) == held + 1
    with RawConnection(server.port) as raw:
        reply = raw.command({"killCursors": "c", "cursors": [bson.Int64(big)], "$db": "app"}).doc
        assert reply["cursorsKilled"] == [big]
        assert wait_until(lambda: sys.getrefcount(docs) == held), "the killed cursor's documents are still held"
        registry.create("app.c", [{"_id": i, "p": text} for i in range(300)], 1)
        assert registry.get_more(small, 1)[0] == small


def test_a_cursor_made_under_a_login_is_left_to_the_dispatcher_which_refuses_to_kill_it(tmp_path):
    # Two servers share one cursor registry: a login opens a cursor on the one that requires
    # logins, and a connection of the other, which has none, names it. Only the dispatcher knows
    # the login to compare: the native way must leave the cursor alone.
    services, shared = make_services(), make_services()
    shared["cursor_registry"] = services["cursor_registry"]
    saved = dict(manifest._USER_STORE)
    try:
        with running_server(tmp_path / "secured") as plain, RawConnection(plain.port) as conn:
            conn.command({"createUser": "owner", "pwd": "ownerpw", "roles": [{"role": "root", "db": "admin"}],
                          "$db": "admin"})
        # The users are the process's: the server over their directory starts last.
        with running_server(tmp_path / "open", services=shared) as other, \
                running_server(tmp_path / "secured", services=services, auth_required=True) as secured, \
                RawConnection(secured.port) as owner, RawConnection(other.port) as stranger:
            assert raw_login(owner, "owner", "ownerpw", "admin")["ok"] == 1.0
            owner.command({"insert": "c", "documents": [{"_id": i} for i in range(5)], "$db": "app"})
            cursor_id = open_cursors(owner, 1)[0]
            refused = stranger.command({"killCursors": "c", "cursors": [cursor_id], "$db": "app"}).doc
            assert (refused["ok"], refused["codeName"]) == (0.0, "Unauthorized")
            more = owner.command({"getMore": cursor_id, "collection": "c", "batchSize": 1, "$db": "app"}).doc
            assert more["cursor"]["nextBatch"] == [{"_id": 1}]
    finally:
        manifest._USER_STORE.clear()
        manifest._USER_STORE.update(saved)


def test_cursors_killed_by_many_threads_while_getmores_run_are_each_gone_once(server, mongo):
    mongo.app.c.insert_many([{"_id": i} for i in range(40)])
    opened, killed, exhausted, errors = [], [], [], []
    lock = threading.Lock()

    def worker(seed):
        rng = random.Random(seed)
        try:
            with RawConnection(server.port, timeout=120) as raw:
                for _ in range(60):
                    cursor_id = open_cursors(raw, 1)[0]
                    with lock:
                        opened.append(cursor_id)
                        pool = list(opened[-20:])
                    if rng.random() < 0.5:
                        target = rng.choice(pool)
                        more = raw.command({"getMore": target, "collection": "c", "batchSize": rng.randint(1, 30),
                                            "$db": "app"}).doc
                        assert more["ok"] == 1.0 or more["codeName"] == "CursorNotFound", more
                        if more["ok"] == 1.0 and more["cursor"]["id"] == 0:
                            with lock:
                                exhausted.append(target)
                    else:
                        named = rng.sample(pool, min(len(pool), rng.randint(1, 4)))
                        reply = raw.command({"killCursors": "c", "cursors": named, "$db": "app"}).doc
                        assert sorted(reply["cursorsKilled"] + reply["cursorsNotFound"]) == sorted(named)
                        with lock:
                            killed.extend(reply["cursorsKilled"])
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    assert errors == []
    # Whatever is left open goes now; then no cursor is left, and none was killed twice.
    with RawConnection(server.port) as raw:
        rest = raw.command({"killCursors": "c", "cursors": opened, "$db": "app"}).doc["cursorsKilled"]
        gone = [raw.command({"getMore": i, "collection": "c", "$db": "app"}).doc.get("codeName") for i in opened]
    assert len(killed + rest) == len(set(killed + rest))
    assert set(killed + rest + exhausted) == set(opened)
    assert gone == ["CursorNotFound"] * len(opened)


class KillCursorsSeen(monitoring.CommandListener):
    def __init__(self):
        self.commands = []

    def started(self, event):
        if event.command_name == "killCursors":
            self.commands.append(event.command)

    def succeeded(self, event):
        pass

    def failed(self, event):
        pass


@pytest.mark.parametrize("close", ["close", "with"])
def test_pymongo_closing_a_cursor_early_kills_it_the_native_way(server, mongo, monkeypatch, close):
    mongo.app.c.insert_many([{"_id": i} for i in range(10)])
    seen = KillCursorsSeen()
    with MongoClient("127.0.0.1", server.port, event_listeners=[seen]) as client:
        cursor = client.app.c.find(batch_size=2)
        if close == "close":
            assert next(cursor) == {"_id": 0}
            cursor_id = cursor.cursor_id
            cursor.close()
        else:
            with cursor:
                assert next(cursor) == {"_id": 0}
                cursor_id = cursor.cursor_id
        gone = client.app.command({"getMore": cursor_id, "collection": "c"}, check=False)
    assert gone["codeName"] == "CursorNotFound"
    # The driver's request, sent again for another cursor, is answered natively.
    [sent] = seen.commands
    assert list(sent["cursors"]) == [cursor_id]
    calls = dispatched_count(monkeypatch)
    with RawConnection(server.port) as raw:
        other = open_cursors(raw, 1)
        answered_before = len(calls)
        reply = raw.command({**sent, "cursors": other, "$db": sent.get("$db", "app")}).doc
        assert len(calls) == answered_before and reply["cursorsKilled"] == other
