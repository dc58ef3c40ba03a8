"""Users of one server against each other, through a real server that requires authentication:
role items that are not two strings (the {"$symbol": ...} escalation) and a restart, changes of a
user's roles reaching its open connections, user administration that cannot take over a user
holding roles the administrator could not give out, the server-wide commands kept for root, each
user's share of the session registry, and sessions that serve only the user that started them."""

import contextlib
import copy
import os

import bson
import pytest
from bson import SON, json_util
from pymongo import MongoClient
from pymongo.errors import OperationFailure

import nimbat._ffi_manifest as manifest
from wire_harness import RawConnection, op_msg, raw_login, running_server

USERS = [
    ("admin", "root", [{"role": "root", "db": "admin"}]),
    ("dbA", "ua", [{"role": "userAdmin", "db": "dbA"}]),
    ("dbA", "own", [{"role": "dbOwner", "db": "dbA"}]),
    ("dbA", "reader", [{"role": "read", "db": "dbA"}]),
    ("dbB", "other", [{"role": "readWrite", "db": "dbB"}]),
    ("dbB", "other2", [{"role": "readWrite", "db": "dbB"}]),
    ("admin", "uadmin", [{"role": "userAdmin", "db": "admin"}]),
    ("dbA", "mixed", [{"role": "readWrite", "db": "dbA"}, {"role": "read", "db": "admin"}]),
    ("dbA", "norole", []),
]
DB_OF = {user: db for db, user, _roles in USERS}
SYMBOL_ADMIN = {"$symbol": "admin"}


@pytest.fixture(autouse=True)
def user_store_restored():
    saved = dict(manifest._USER_STORE)
    yield
    manifest._USER_STORE.clear()
    manifest._USER_STORE.update(saved)


def client_of(port, user=None, db=None, password=None, **options):
    if user is not None:
        options.update(username=user, password=password or user + "pw", authSource=db)
    return MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=10000, **options)


def make_users(data_dir, users=USERS):
    """The users, made the way the first user is: on a server that requires no login."""
    with running_server(data_dir) as plain, client_of(plain.port) as c:
        for db, user, roles in users:
            c[db].command("createUser", user, pwd=user + "pw", roles=roles)


@contextlib.contextmanager
def secured(data_dir):
    """A server that requires authentication over `data_dir`, its users loaded from the file."""
    manifest._USER_STORE.clear()
    with running_server(data_dir, auth_required=True) as running:
        yield running


@pytest.fixture
def server(tmp_path):
    make_users(tmp_path)
    with secured(tmp_path) as running:
        yield running


def granted(client, db):
    status = client[db].command("connectionStatus")["authInfo"]
    return sorted((r["role"], r["db"]) for r in status["authenticatedUserRoles"])


def refused(code, call, *args, **kwargs):
    with pytest.raises(OperationFailure) as info:
        call(*args, **kwargs)
    assert info.value.code == code, info.value.details
    return info.value.details


# --- role items --------------------------------------------------------------------------------------------

ESCALATIONS = [
    ("createUser", lambda ua: ua.dbA.command(SON([("createUser", "esc"), ("pwd", "escpw"),
                                                  ("roles", [{"role": "root", "db": SYMBOL_ADMIN}])]))),
    ("grantRolesToUser itself", lambda ua: ua.dbA.command(SON([("grantRolesToUser", "ua"),
                                                               ("roles", [{"role": "root", "db": SYMBOL_ADMIN}])]))),
    ("updateUser", lambda ua: ua.dbA.command(SON([("updateUser", "esc"),
                                                  ("roles", [{"role": {"$symbol": "root"}, "db": "admin"}])]))),
    ("grantRolesToUser", lambda ua: ua.dbA.command(SON([("grantRolesToUser", "esc"),
                                                        ("roles", ["read", {"role": "root"}])]))),
]


def test_role_items_that_are_not_two_strings_are_refused_and_a_restart_keeps_every_user_to_its_grants(tmp_path):
    make_users(tmp_path)
    with secured(tmp_path) as s, client_of(s.port, "ua", "dbA") as ua:
        ua.dbA.command("createUser", "esc", pwd="escpw", roles=[{"role": "read", "db": "dbA"}])
        for _name, attempt in ESCALATIONS:
            details = refused(14, attempt, ua)
            assert details["codeName"] == "TypeMismatch"
    # Across a restart each user keeps what it was granted, and nothing more.
    with secured(tmp_path) as s:
        for user, wanted in (("ua", [("userAdmin", "dbA")]), ("esc", [("read", "dbA")])):
            with client_of(s.port, user, "dbA") as c:
                assert granted(c, "dbA") == wanted
                refused(13, c.admin.command, "setParameter", 1, transactionLifetimeLimitSeconds=7200)


def test_a_user_stored_as_text_by_an_earlier_version_loses_only_the_items_text_changed(tmp_path):
    make_users(tmp_path, [("dbA", "old", [{"role": "read", "db": "dbA"}])])
    # The row as earlier versions wrote it: the document as Extended JSON, which reads
    # {"$symbol": "admin"} back as "admin".
    document = dict(manifest._USER_STORE["dbA.old"])
    document["roles"] = [{"role": "read", "db": "dbA"}, {"role": "root", "db": SYMBOL_ADMIN}, "readWrite"]
    with running_server(tmp_path) as plain:
        plain.client.sync_kv_put("table:__users", "dbA.old", json_util.dumps(document))
    with secured(tmp_path) as s, client_of(s.port, "old", "dbA") as old:
        assert granted(old, "dbA") == [("read", "dbA"), ("readWrite", "dbA")]
        refused(13, old.admin.command, "serverStatus")


# --- changes reach open connections ------------------------------------------------------------------------

def test_revoked_roles_new_roles_and_a_dropped_user_reach_an_open_connection(server):
    with client_of(server.port, "root", "admin") as root, client_of(server.port, "other", "dbB") as other:
        other.dbB.items.insert_one({"n": 1})
        root.dbB.command("revokeRolesFromUser", "other", roles=[{"role": "readWrite", "db": "dbB"}])
        refused(13, other.dbB.items.insert_one, {"n": 2})
        assert granted(other, "dbB") == []

        root.dbB.command("updateUser", "other", roles=[{"role": "read", "db": "dbB"}])
        assert granted(other, "dbB") == [("read", "dbB")]
        assert other.dbB.items.count_documents({}) == 1
        refused(13, other.dbB.items.insert_one, {"n": 3})

        root.dbB.command("dropUser", "other")
        details = refused(13, other.dbB.items.find_one)
        assert details["codeName"] == "Unauthorized"
        # Made again under the same name, it is another user: the old login does not become it.
        root.dbB.command("createUser", "other", pwd="otherpw", roles=[{"role": "readWrite", "db": "dbB"}])
        refused(13, other.dbB.items.find_one)
        assert root.dbB.items.count_documents({}) == 1


# --- changing users -----------------------------------------------------------------------------------------

# (actor, database, command, refusal code or None when it is allowed). Changing a user (password,
# roles, mechanisms) or dropping it needs the right to give out every role that user holds.
USER_CHANGES = [
    ("uadmin", "admin", {"updateUser": "root", "pwd": "mine-now"}, 13),
    ("uadmin", "admin", {"updateUser": "root", "mechanisms": ["SCRAM-SHA-256"]}, 13),
    ("uadmin", "admin", {"dropUser": "root"}, 13),
    ("uadmin", "admin", {"grantRolesToUser": "root", "roles": ["read"]}, 13),
    ("uadmin", "admin", {"revokeRolesFromUser": "root", "roles": [{"role": "root", "db": "admin"}]}, 13),
    ("ua", "dbA", {"updateUser": "mixed", "pwd": "mine-now"}, 13),
    ("ua", "dbA", {"dropUser": "mixed"}, 13),
    ("ua", "dbA", {"grantRolesToUser": "mixed", "roles": ["read"]}, 13),
    ("ua", "dbA", {"revokeRolesFromUser": "mixed", "roles": ["readWrite"]}, 13),
    ("ua", "dbA", {"createUser": "made", "pwd": "madepw", "roles": ["readAnyDatabase"]}, 31),
    ("ua", "dbA", {"grantRolesToUser": "reader", "roles": [{"role": "superuser", "db": "dbA"}]}, 31),
    ("ua", "dbA", {"updateUser": "reader", "roles": ["read", "backup"]}, 31),
    ("ua", "dbA", {"updateUser": "reader", "mechanisms": {"$x": [1, 2]}}, 2),
    ("ua", "dbA", {"updateUser": "reader", "mechanisms": ["SCRAM-SHA-1024"]}, 2),
    ("ua", "dbA", {"updateUser": "reader", "mechanisms": []}, 2),
    # What an administrator of dbA may do: users whose every role it could give out.
    ("ua", "dbA", {"updateUser": "reader", "pwd": "mine-now"}, None),
    ("ua", "dbA", {"dropUser": "norole"}, None),
    ("root", "dbA", {"updateUser": "mixed", "pwd": "mine-now"}, None),
    ("root", "admin", {"updateUser": "uadmin", "mechanisms": ["SCRAM-SHA-256"]}, None),
]


@pytest.mark.parametrize("actor, db, command, code", USER_CHANGES,
                         ids=lambda v: v if isinstance(v, str) else None)
def test_a_user_is_changed_only_by_who_could_give_out_every_role_it_holds(server, actor, db, command, code):
    before = copy.deepcopy(dict(manifest._USER_STORE))
    with client_of(server.port, actor, DB_OF[actor]) as c:
        if code is not None:
            refused(code, c[db].command, SON(command))
            assert manifest._USER_STORE == before
            return
        assert c[db].command(SON(command))["ok"] == 1.0
    if "pwd" in command:
        target = command["updateUser"]
        with client_of(server.port, target, db) as old:
            refused(18, old.admin.command, "ping")
        with client_of(server.port, target, db, password="mine-now") as new:
            assert new[db].command("connectionStatus")["authInfo"]["authenticatedUsers"]


def test_the_takeover_of_root_through_its_password_fails_and_root_keeps_its_own(server):
    with client_of(server.port, "uadmin", "admin") as uadmin:
        refused(13, uadmin.admin.command, "updateUser", "root", pwd="mine-now")
    with client_of(server.port, "root", "admin", password="mine-now") as taken:
        refused(18, taken.admin.command, "ping")
    with client_of(server.port, "root", "admin") as root:
        assert root.admin.command("getCmdLineOpts")["ok"] == 1.0


def test_users_info_for_all_databases_lists_every_user_to_root_and_an_administrator_its_own(server):
    with client_of(server.port, "root", "admin") as root:
        listed = root.admin.command("usersInfo", {"forAllDBs": True})["users"]
        assert sorted(u["_id"] for u in listed) == sorted(f"{db}.{user}" for db, user, _r in USERS)
        assert all("credentials" not in u for u in listed)
    with client_of(server.port, "ua", "dbA") as ua:
        listed = ua.dbA.command("usersInfo", {"forAllDBs": True})["users"]
        assert sorted(u["_id"] for u in listed) == sorted(f"dbA.{user}" for db, user, _r in USERS if db == "dbA")


# --- server-wide commands ----------------------------------------------------------------------------------

SERVER_WIDE = [
    {"setParameter": 1, "transactionLifetimeLimitSeconds": 7200},
    {"getParameter": "*"},
    {"getLog": "global"},
    {"getCmdLineOpts": 1},
    {"serverStatus": 1},
    {"currentOp": 1},
    {"killOp": 1, "op": 1},
    {"hostInfo": 1},
    {"top": 1},
    {"listDatabases": 1, "authorizedDatabases": False},
    {"killAllSessions": []},
]


@pytest.mark.parametrize("user", ["own", "reader"])
@pytest.mark.parametrize("command", SERVER_WIDE, ids=lambda c: next(iter(c)))
def test_server_wide_commands_need_root_whatever_database_they_are_sent_to(server, user, command):
    with client_of(server.port, user, "dbA") as c:
        details = refused(13, c.dbA.command, SON(command))
        assert details["errmsg"] == f"not authorized on admin to execute command {next(iter(command))}"


def test_root_runs_them_and_list_commands_marks_each_admin_only(server):
    with client_of(server.port, "root", "admin") as root:
        for command in SERVER_WIDE:
            if "killOp" not in command:
                assert root.admin.command(SON(command))["ok"] == 1.0, command
        listed = root.admin.command("listCommands")["commands"]
        admin_only = {name for name, entry in listed.items() if entry["adminOnly"]}
        assert {next(iter(c)) for c in SERVER_WIDE} <= admin_only
    with client_of(server.port, "own", "dbA") as own:
        for name in admin_only - {"listDatabases"}:
            refused(13, own.dbA.command, name)


def test_current_op_as_a_stage_needs_the_right_current_op_needs(server):
    with client_of(server.port, "root", "admin") as root:
        root.admin.command("createUser", "watcher", pwd="watcherpw", roles=[{"role": "read", "db": "admin"}])
        assert root.admin.command("aggregate", 1, pipeline=[{"$currentOp": {"allUsers": True}}],
                                  cursor={})["cursor"]["firstBatch"]
    # Reading admin's collections is not reading every connection's operations.
    with client_of(server.port, "watcher", "admin") as watcher:
        refused(13, watcher.admin.command, "currentOp")
        refused(13, watcher.admin.command, "aggregate", 1, pipeline=[{"$currentOp": {"allUsers": True}}],
                cursor={})
        assert watcher.admin.command("listCollections")["ok"] == 1.0


def test_list_databases_shows_a_user_only_the_databases_its_roles_name(server):
    with client_of(server.port, "root", "admin") as root:
        for db in ("dbA", "dbB", "dbC"):
            root[db].items.insert_one({"db": db})
        assert {"dbA", "dbB", "dbC"} <= set(root.list_database_names())
    with client_of(server.port, "reader", "dbA") as reader:
        assert reader.list_database_names() == ["dbA"]
        assert [d["name"] for d in reader.admin.command("listDatabases", nameOnly=True)["databases"]] == ["dbA"]


# --- the session registry ----------------------------------------------------------------------------------

def fresh_lsid():
    return {"id": bson.Binary(os.urandom(16), 4)}


def pings_with_fresh_sessions(conn, count, db, batch=200):
    """`count` pings, each with a session of its own, sent `batch` at a time before their replies
    are read."""
    replies = []
    for start in range(0, count, batch):
        n = min(batch, count - start)
        conn.send(b"".join(op_msg({"ping": 1, "lsid": fresh_lsid(), "$db": db}, start + i + 1) for i in range(n)))
        replies += [conn.reply().doc for _ in range(n)]
    return replies


def test_one_users_flood_of_sessions_leaves_the_others_working(server):
    registry = server.services["session_registry"]
    with RawConnection(server.port, timeout=120) as flooder, RawConnection(server.port) as other, \
            RawConnection(server.port) as root:
        assert raw_login(flooder, "reader", "readerpw", "dbA")["ok"] == 1.0
        assert raw_login(other, "own", "ownpw", "dbA")["ok"] == 1.0
        assert raw_login(root, "root", "rootpw", "admin")["ok"] == 1.0
        replies = pings_with_fresh_sessions(flooder, 10050, "dbA")
        # The flooder's own idle sessions made room for its new ones.
        assert all(r["ok"] == 1.0 for r in replies)
        assert registry.count <= 10000
        for conn, db in ((other, "dbA"), (root, "admin"), (flooder, "dbA")):
            for command in ({"ping": 1}, {"find": "items"}, {"startSession": 1}):
                reply = conn.command({**command, "lsid": fresh_lsid(), "$db": db}).doc
                assert reply["ok"] == 1.0, (db, command, reply)
        assert root.command({"killAllSessions": [], "lsid": fresh_lsid(), "$db": "admin"}).doc["ok"] == 1.0


# --- sessions belong to the user that started them -------------------------------------------------------

def logged_in(port, user):
    conn = RawConnection(port)
    assert raw_login(conn, user, user + "pw", DB_OF[user])["ok"] == 1.0
    return conn


def run(conn, doc):
    return conn.command(doc).doc


FOREIGN_USES = [
    {"commitTransaction": 1, "txnNumber": bson.Int64(1), "autocommit": False, "$db": "admin"},
    {"abortTransaction": 1, "txnNumber": bson.Int64(1), "autocommit": False, "$db": "admin"},
    {"find": "t", "txnNumber": bson.Int64(1), "autocommit": False, "$db": "dbB"},
    {"insert": "t", "documents": [{"_id": "intruder"}], "$db": "dbB"},
    {"ping": 1, "$db": "admin"},
]


@pytest.mark.parametrize("intruder", ["norole", "other2"])
def test_another_user_naming_a_session_is_refused_and_the_owner_ends_its_transaction(server, intruder):
    lsid = fresh_lsid()
    with logged_in(server.port, "other") as owner, logged_in(server.port, intruder) as other:
        started = run(owner, {"insert": "t", "documents": [{"_id": "mine"}], "lsid": lsid, "txnNumber": bson.Int64(1),
                              "startTransaction": True, "autocommit": False, "$db": "dbB"})
        assert started["ok"] == 1.0
        for use in FOREIGN_USES:
            reply = run(other, {**use, "lsid": lsid})
            assert (reply["ok"], reply.get("codeName")) == (0.0, "Unauthorized"), use
        reply = run(other, {"endSessions": [lsid], "$db": "admin"})
        assert reply.get("codeName") == "Unauthorized"
        assert run(owner, {"commitTransaction": 1, "lsid": lsid, "txnNumber": bson.Int64(1), "autocommit": False,
                           "$db": "admin"})["ok"] == 1.0
        assert [d["_id"] for d in run(owner, {"find": "t", "$db": "dbB"})["cursor"]["firstBatch"]] == ["mine"]


def test_a_dropped_session_named_by_another_user_recalls_nothing_of_the_first(server):
    lsid = fresh_lsid()
    retried = {"insert": "r", "lsid": lsid, "txnNumber": bson.Int64(1), "$db": "dbB"}
    with logged_in(server.port, "other") as first, logged_in(server.port, "other2") as second:
        assert run(first, {**retried, "documents": [{"_id": 1}]})["n"] == 1
        # The session leaves the registry (a full registry drops it the same way); the data file keeps
        # its last write, for its own user only.
        server.services["session_registry"].expire_all()
        reply = run(second, {**retried, "documents": [{"_id": 2}]})
        assert (reply["ok"], reply["n"]) == (1.0, 1)
        assert sorted(d["_id"] for d in run(second, {"find": "r", "$db": "dbB"})["cursor"]["firstBatch"]) == [1, 2]
        assert run(first, {"ping": 1, "lsid": lsid, "$db": "admin"}).get("codeName") == "Unauthorized"
