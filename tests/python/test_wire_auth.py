"""Authentication and authorisation over the wire: SCRAM-SHA-256 logins (the client of wire_harness and
PyMongo), the gate's refusals, users kept across restarts, and TLS."""

import base64
import contextlib
import hashlib
import hmac
import os
import re
import shutil
import socket
import struct
import subprocess

import bson
import pytest
from pymongo import MongoClient
from pymongo.errors import OperationFailure, ServerSelectionTimeoutError

import nimbat._ffi_manifest as manifest
import nimbat._nimbat_core as core
from nimbat.serve import build_server
from wire_harness import (MORE_TO_COME, OP_REPLY, RawConnection, free_port, op_msg, op_query, raw_login,
                          running_server, scram_login)

EXCEPTIONS = {"DuplicateKeyError": core.DuplicateKeyError, "ValidationError": core.ValidationError}


def hmac256(key, message):
    return hmac.new(key, message, hashlib.sha256).digest()


@pytest.fixture(autouse=True, scope="module")
def user_store_restored():
    saved = dict(manifest._USER_STORE)
    yield
    manifest._USER_STORE.clear()
    manifest._USER_STORE.update(saved)


def with_sequences(body, sequences):
    """OP_MSG sections: the body, then one document sequence per identifier."""
    sections = b"\x00" + bson.encode(body)
    for identifier, documents in sequences.items():
        payload = identifier.encode() + b"\x00" + b"".join(bson.encode(d) for d in documents)
        sections += b"\x01" + struct.pack("<i", 4 + len(payload)) + payload
    return sections


# --- SCRAM through rs_dispatch -----------------------------------------------------------------------

def test_scram_client_logs_in_and_stored_keys_match_the_password(tmp_path):
    client = core.TarnLocalClient(str(tmp_path))
    try:
        ctx = core.ConnectionContext(client, 1, ("127.0.0.1", 50000), core.CursorRegistry())

        def run(command):
            return core.rs_dispatch(ctx, {}, command, None, core.make_error, core.error_response, EXCEPTIONS,
                                    None)

        created = run({"createUser": "alice", "pwd": "s3cret", "roles": [{"role": "readWrite", "db": "app"}],
                       "$db": "app"})
        assert created["ok"] == 1
        scram = manifest._USER_STORE["app.alice"]["credentials"]["SCRAM-SHA-256"]
        salted = hashlib.pbkdf2_hmac("sha256", b"s3cret", base64.b64decode(scram["salt"]), scram["iterationCount"])
        client_key = hmac256(salted, b"Client Key")
        assert base64.b64decode(scram["storedKey"]) == hashlib.sha256(client_key).digest()
        assert base64.b64decode(scram["serverKey"]) == hmac256(salted, b"Server Key")

        assert ctx.authenticated_user is None
        assert scram_login(run, "alice", "s3cret", "app")["done"] is True
        assert (ctx.authenticated_user, ctx.authenticated_db) == ("alice", "app")
        assert ctx.authenticated_roles == [("readWrite", "app")]

        failed = scram_login(run, "alice", "wrong", "app")
        unknown = scram_login(run, "nobody", "s3cret", "app")
        assert failed["code"] == unknown["code"] == 18 and failed["errmsg"] == unknown["errmsg"]

        info = run({"usersInfo": 1, "showCredentials": True, "$db": "app"})
        assert [u["user"] for u in info["users"]] == ["alice"] and "credentials" not in info["users"][0]
    finally:
        client.close()


# --- a server that requires authentication ----------------------------------------------------------

def uri_client(port, **options):
    return MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=60000, **options)


USERS = [
    ("admin", "root", "rootpw", [{"role": "root", "db": "admin"}]),
    ("app", "writer", "writerpw", [{"role": "readWrite", "db": "app"}]),
    ("app", "owner", "ownerpw", [{"role": "dbOwner", "db": "app"}]),
    ("app", "reader", "readerpw", [{"role": "read", "db": "app"}]),
]


@contextlib.contextmanager
def auth_server(data_dir, **options):
    """Users are created on a server without authentication (the way the first user is made), then
    the server is restarted with authentication required: the users come back from the file."""
    with running_server(data_dir) as plain, uri_client(plain.port) as c:
        for db, user, pwd, roles in USERS:
            c[db].command("createUser", user, pwd=pwd, roles=roles)
    manifest._USER_STORE.clear()
    with running_server(data_dir, auth_required=True, **options) as running:
        yield running


@pytest.fixture(scope="module")
def secured(tmp_path_factory):
    with auth_server(tmp_path_factory.mktemp("auth")) as running:
        yield running


def test_users_survive_a_restart_and_pymongo_logs_in(secured):
    assert set(manifest._USER_STORE) == {"admin.root", "app.writer", "app.owner", "app.reader"}
    with uri_client(secured.port, username="writer", password="writerpw", authSource="app") as c:
        assert c.app.command("ping")["ok"] == 1.0
    with uri_client(secured.port, username="root", password="rootpw", authMechanism="SCRAM-SHA-256") as c:
        assert c.admin.command("ping")["ok"] == 1.0
        info = c.app.command("usersInfo", "writer", showCredentials=True)
        assert [u["user"] for u in info["users"]] == ["writer"]
        assert "credentials" not in info["users"][0]


def test_a_wrong_password_is_code_18(secured):
    with uri_client(secured.port, username="writer", password="nope", authSource="app") as c:
        with pytest.raises(OperationFailure) as info:
            c.app.command("ping")
        assert info.value.code == 18


@pytest.mark.parametrize("command", [
    {"find": "items", "$db": "app"},
    {"listCollections": 1, "$db": "app"},
    {"usersInfo": 1, "$db": "admin"},
])
def test_an_unauthenticated_command_is_code_13(secured, command):
    with RawConnection(secured.port) as conn:
        reply = conn.command(command).doc
        assert (reply["ok"], reply["code"], reply["codeName"]) == (0.0, 13, "Unauthorized")
        assert reply["errmsg"] == "command requires authentication"
        for allowed in ({"hello": 1, "$db": "admin"}, {"ping": 1, "$db": "app"}):
            assert conn.command(allowed).doc["ok"] == 1.0


@pytest.mark.parametrize("user, command, sequences, refused_db", [
    ("writer", {"insert": "items", "documents": [{"x": 1}], "$db": "other"}, None, "other"),
    ("writer", {"insert": "items", "$db": "other"}, {"documents": [{"x": 1}]}, "other"),
    ("writer", {"bulkWrite": 1, "ops": [{"insert": 0, "document": {"x": 1}}], "nsInfo": [{"ns": "other.items"}],
      "$db": "admin"}, None, "other"),
    ("writer", {"bulkWrite": 1, "$db": "app"}, {"ops": [{"insert": 0, "document": {}}], "nsInfo": [{"ns": "other.items"}]},
     "other"),
    ("writer", {"aggregate": "items", "pipeline": [{"$out": {"db": "other", "coll": "copy"}}], "cursor": {}, "$db": "app"},
     None, "other"),
    ("writer", {"aggregate": "items", "pipeline": [{"$merge": {"into": {"db": "other", "coll": "m"}}}], "cursor": {},
      "$db": "app"}, None, "other"),
    ("owner", {"renameCollection": "app.items", "to": "other.items", "$db": "admin"}, None, "other"),
    ("owner", {"usersInfo": {"user": "root", "db": "admin"}, "$db": "app"}, None, "admin"),
    ("owner", {"createUser": "x", "pwd": "y", "roles": [{"role": "read", "db": "app"}], "$db": "other"}, None,
     "other"),
])
def test_a_user_is_refused_beyond_its_database(secured, user, command, sequences, refused_db):
    with RawConnection(secured.port) as conn:
        assert raw_login(conn, user, user + "pw", "app")["ok"] == 1.0
        if sequences:
            conn.send(op_msg(None, sections=with_sequences(command, sequences)))
            reply = conn.reply().doc
        else:
            reply = conn.command(command).doc
        name = next(iter(command))
        assert reply["code"] == 13, reply
        assert reply["errmsg"] == f"not authorized on {refused_db} to execute command {name}"


def test_a_cursor_of_another_database_is_refused(secured):
    registry = secured.services["cursor_registry"]
    cursor_id, _batch = registry.create("other.secret", [{"n": i} for i in range(5)], 1)
    with RawConnection(secured.port) as conn:
        assert raw_login(conn, "writer", "writerpw", "app")["ok"] == 1.0
        for command in ({"getMore": bson.Int64(cursor_id), "collection": "secret", "$db": "app"},
                        {"killCursors": "secret", "cursors": [bson.Int64(cursor_id)], "$db": "app"}):
            reply = conn.command(command).doc
            assert reply["code"] == 13
            assert reply["errmsg"] == f"not authorized on other to execute command {next(iter(command))}"
    assert registry.kill([cursor_id]) == [cursor_id]


def test_a_read_write_user_passes_the_gate_on_its_own_database(secured):
    with uri_client(secured.port, username="writer", password="writerpw", authSource="app") as c:
        c.app.items.insert_one({"x": 1})
        assert c.app.items.find_one({"x": 1})["x"] == 1


def root_client(port):
    return uri_client(port, username="root", password="rootpw")


@pytest.mark.parametrize("user", ["reader", "writer"])
@pytest.mark.parametrize("commit", [True, False])
def test_any_user_ends_its_own_transaction_whose_statements_are_still_authorized(secured, user, commit):
    name = f"{user}-{commit}"
    with root_client(secured.port) as root, \
            uri_client(secured.port, username=user, password=user + "pw", authSource="app") as c:
        root.app.txn.insert_one({"_id": name + "-before"})
        with c.start_session() as s:
            s.start_transaction()
            assert c.app.txn.find_one({"_id": name + "-before"}, session=s) is not None
            if user == "writer":
                c.app.txn.insert_one({"_id": name}, session=s)
            else:
                with pytest.raises(OperationFailure) as info:
                    c.app.txn.insert_one({"_id": name}, session=s)
                assert info.value.code == 13
            if commit:
                s.commit_transaction()
            else:
                s.abort_transaction()  # PyMongo drops the reply of an abort: the write below tells
            # The server's transaction is over: another session's write goes ahead at once.
            root.app.txn.insert_one({"_id": name + "-after"})
        assert (root.app.txn.find_one({"_id": name}) is not None) == (user == "writer" and commit)


def test_a_connection_keeps_sessions_only_once_logged_in(secured):
    sessions = secured.services["session_registry"]
    lsid = {"id": bson.Binary(os.urandom(16), 4)}
    with RawConnection(secured.port) as conn:
        before = sessions.count
        for allowed in ({"ping": 1, "lsid": lsid, "$db": "admin"}, {"hello": 1, "lsid": lsid, "$db": "admin"}):
            assert conn.command(allowed).doc["ok"] == 1.0
        assert sessions.count == before
        assert raw_login(conn, "reader", "readerpw", "app")["ok"] == 1.0
        assert conn.command({"ping": 1, "lsid": lsid, "$db": "admin"}).doc["ok"] == 1.0
        assert sessions.count == before + 1


def open_cursor_as(conn, user):
    assert raw_login(conn, user, user + "pw", "app")["ok"] == 1.0
    reply = conn.command({"find": "owned", "batchSize": 1, "$db": "app"}).doc
    return reply["cursor"]["id"]


@pytest.mark.parametrize("command", ["getMore", "killCursors"])
def test_a_cursor_serves_only_the_user_that_opened_it(secured, command):
    with root_client(secured.port) as root:
        root.app.owned.delete_many({})
        root.app.owned.insert_many([{"_id": i} for i in range(4)])
    with RawConnection(secured.port) as owner_conn, RawConnection(secured.port) as other, \
            RawConnection(secured.port) as again:
        cursor_id = open_cursor_as(owner_conn, "writer")
        ask = {"getMore": bson.Int64(cursor_id), "collection": "owned", "batchSize": 1, "$db": "app"} \
            if command == "getMore" else {"killCursors": "owned", "cursors": [bson.Int64(cursor_id)], "$db": "app"}
        assert raw_login(other, "reader", "readerpw", "app")["ok"] == 1.0
        reply = other.command(ask).doc
        assert (reply["ok"], reply["code"], reply["codeName"]) == (0.0, 13, "Unauthorized")
        assert reply["errmsg"] == f"cursor id {cursor_id} was not created by the authenticated user"
        # The cursor is untouched, and the same user serves it on another connection.
        assert raw_login(again, "writer", "writerpw", "app")["ok"] == 1.0
        more = again.command({"getMore": bson.Int64(cursor_id), "collection": "owned", "batchSize": 10,
                              "$db": "app"}).doc
        assert [d["_id"] for d in more["cursor"]["nextBatch"]] == [1, 2, 3]


@pytest.mark.parametrize("roles, refusal", [
    ([{"role": "read", "db": "other"}], "not authorized to grant role read on database other"),
    (["root"], "not authorized to grant role root on database app"),
    ([{"role": "root", "db": "admin"}], "not authorized to grant role root on database admin"),
    ([{"role": "read", "db": "app"}], None),
])
def test_a_database_owner_grants_roles_only_on_its_database(secured, roles, refusal):
    with uri_client(secured.port, username="owner", password="ownerpw", authSource="app") as c:
        name = "made%d" % len(manifest._USER_STORE)
        if refusal is None:
            assert c.app.command("createUser", name, pwd="pw", roles=roles)["ok"] == 1.0
            assert c.app.command("dropUser", name)["ok"] == 1.0
            return
        with pytest.raises(OperationFailure) as info:
            c.app.command("createUser", name, pwd="pw", roles=roles)
        assert info.value.code == 13 and info.value.details["errmsg"] == refusal
        with pytest.raises(OperationFailure) as info:
            c.app.command("grantRolesToUser", "writer", roles=roles)
        assert info.value.code == 13 and info.value.details["errmsg"] == refusal
        assert "app." + name not in manifest._USER_STORE


@pytest.mark.parametrize("payload", [b"y,,n=writer,r=abc", b"n,,n=writer", b"\xff", b"p=tls-unique,,n=x,r=y"])
def test_a_malformed_client_first_message_is_a_failed_login(secured, payload):
    with RawConnection(secured.port) as conn:
        reply = conn.command({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": payload, "$db": "app"}).doc
        assert (reply["ok"], reply["code"], reply["codeName"]) == (0.0, 18, "AuthenticationFailed")


def test_a_login_that_fails_reading_the_roles_leaves_the_connection_as_it_was(secured):
    # A user document no command makes (its roles cannot be read), with the writer's password.
    manifest._USER_STORE["app.broken"] = {**manifest._USER_STORE["app.writer"], "_id": "app.broken",
                                          "user": "broken", "roles": [{"role": "root", "db": 5}]}
    try:
        with RawConnection(secured.port) as conn:
            assert raw_login(conn, "reader", "readerpw", "app")["ok"] == 1.0
            assert raw_login(conn, "broken", "writerpw", "app")["ok"] == 0.0
            status = conn.command({"connectionStatus": 1, "$db": "app"}).doc["authInfo"]
            assert status["authenticatedUsers"] == [{"user": "reader", "db": "app"}]
            assert status["authenticatedUserRoles"] == [{"role": "read", "db": "app"}]
    finally:
        del manifest._USER_STORE["app.broken"]


def test_sasl_continue_on_another_database_is_refused(secured):
    with RawConnection(secured.port) as conn:
        reply = raw_login(conn, "writer", "writerpw", "app", continue_db="admin")
        assert reply["ok"] == 0.0 and reply["code"] == 18
        assert conn.command({"find": "items", "$db": "app"}).doc["code"] == 13


def test_logout_ends_the_login(secured):
    with RawConnection(secured.port) as conn:
        assert raw_login(conn, "writer", "writerpw", "app")["ok"] == 1.0
        assert conn.command({"find": "items", "$db": "app"}).doc.get("code") != 13
        assert conn.command({"logout": 1, "$db": "app"}).doc["ok"] == 1.0
        assert conn.command({"find": "items", "$db": "app"}).doc["code"] == 13


def test_hello_does_not_tell_whether_a_user_exists(secured):
    with RawConnection(secured.port) as conn:
        known = conn.command({"hello": 1, "saslSupportedMechs": "app.writer", "$db": "admin"}).doc
        unknown = conn.command({"hello": 1, "saslSupportedMechs": "app.nobody", "$db": "admin"}).doc
        assert known["saslSupportedMechs"] == unknown["saslSupportedMechs"] == ["SCRAM-SHA-256"]


def test_a_legacy_query_is_refused_in_its_own_reply_format(secured):
    with RawConnection(secured.port) as conn:
        conn.send(op_query({"find": "items"}, request_id=9, collection="app.$cmd"))
        reply = conn.reply()
        assert reply.op_code == OP_REPLY and reply.response_to == 9
        assert reply.doc["code"] == 13 and reply.doc["errmsg"] == "command requires authentication"


def test_a_legacy_query_is_authorized_on_the_database_it_runs_in(secured):
    # A legacy command runs in the database of the namespace it is sent to, whatever its `$db` says.
    command = {"insert": "legacy", "documents": [{"x": 1}], "$db": "app"}
    with RawConnection(secured.port) as conn:
        assert raw_login(conn, "writer", "writerpw", "app")["ok"] == 1.0
        conn.send(op_query(command, request_id=9, collection="other.$cmd"))
        reply = conn.reply()
        assert reply.op_code == OP_REPLY and reply.response_to == 9
        assert reply.doc["code"] == 13, reply.doc
        assert reply.doc["errmsg"] == "not authorized on other to execute command insert"
    with root_client(secured.port) as c:
        assert c.other.legacy.count_documents({}) == 0


def test_a_refused_request_that_wants_no_reply_gets_none(secured):
    with RawConnection(secured.port) as conn:
        conn.send(op_msg({"insert": "items", "documents": [{"x": 1}], "$db": "app"}, request_id=3,
                         flags=MORE_TO_COME))
        reply = conn.command({"hello": 1, "$db": "admin"}, request_id=4)
        assert reply.response_to == 4 and reply.doc["ok"] == 1.0


# --- TLS ---------------------------------------------------------------------------------------------

needs_openssl = pytest.mark.skipif(shutil.which("openssl") is None, reason="the openssl command is not installed")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA and a server certificate for 127.0.0.1/localhost signed by it, in PEM files."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is not installed")
    d = tmp_path_factory.mktemp("pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=nimbat test CA", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost", cwd=d)
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ec.key", cwd=d)
    openssl("req", "-x509", "-key", "ec.key", "-out", "ec.pem", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=IP:127.0.0.1", cwd=d)
    openssl("rsa", "-in", "server.key", "-traditional", "-out", "server_pkcs1.key", cwd=d)
    # The server's key protected by a password, in both PEM forms.
    openssl("pkcs8", "-topk8", "-in", "server.key", "-out", "encrypted_pkcs8.key", "-passout", "pass:secret", cwd=d)
    openssl("rsa", "-in", "server.key", "-aes256", "-traditional", "-out", "encrypted_pkcs1.key", "-passout",
            "pass:secret", cwd=d)
    # The server's key in a certificate that expired long ago.
    (d / "ca.cnf").write_text("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nserial = serial\n"
                              "default_md = sha256\npolicy = p\nnew_certs_dir = .\n[p]\ncommonName = supplied\n")
    (d / "index.txt").write_text("")
    (d / "serial").write_text("01\n")
    openssl("ca", "-batch", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.pem", "-in", "server.csr",
            "-out", "expired.pem", "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", cwd=d)
    return d


@pytest.fixture(scope="module")
def tls_server(pki, tmp_path_factory):
    with running_server(tmp_path_factory.mktemp("tls"), tls_cert_file=str(pki / "server.pem"),
                        tls_key_file=str(pki / "server.key")) as running:
        yield running


def test_pymongo_pings_over_tls(tls_server, pki):
    with uri_client(tls_server.port, tls=True, tlsCAFile=str(pki / "ca.pem")) as c:
        assert c.admin.command("ping")["ok"] == 1.0


def test_a_plain_client_is_not_served_by_a_tls_server(tls_server, pki):
    with MongoClient("127.0.0.1", tls_server.port, serverSelectionTimeoutMS=1500) as c:
        with pytest.raises(ServerSelectionTimeoutError):
            c.admin.command("ping")
    # The server's log says why, as a warning.
    with uri_client(tls_server.port, tls=True, tlsCAFile=str(pki / "ca.pem")) as c:
        log = c.admin.command("getLog", "global")["log"]
    assert any(re.search(r" W NETWORK \[conn\d+\] Connection from 127\.0\.0\.1:\d+ ended: TLS handshake "
                         r"failed: \w", line) for line in log), log


def test_replies_larger_than_the_socket_takes_at_once_arrive_whole_over_tls(tls_server, pki):
    # Forty documents of 300 KB: each batch leaves in many TLS records and many writes.
    docs = [{"_id": i, "pad": bytes([i]) * 300_000} for i in range(40)]
    with uri_client(tls_server.port, tls=True, tlsCAFile=str(pki / "ca.pem")) as c:
        c.app.big.insert_many(docs)
        assert list(c.app.big.find().sort("_id", 1)) == docs


def test_a_client_stalling_mid_handshake_is_dropped(tls_server, pki):
    with socket.create_connection(("127.0.0.1", tls_server.port), timeout=60) as stalled:
        stalled.sendall(b"\x16\x03\x01\x02\x00\x01")  # a ClientHello record that never arrives in full
        try:
            assert stalled.recv(1024) == b""
        except ConnectionResetError:
            pass
    # The server keeps serving others.
    with uri_client(tls_server.port, tls=True, tlsCAFile=str(pki / "ca.pem")) as c:
        assert c.admin.command("ping")["ok"] == 1.0


@pytest.mark.parametrize("cert, key", [("ec.pem", "ec.key"), ("server.pem", "server_pkcs1.key")])
def test_ec_and_pkcs1_keys_serve_tls(pki, tmp_path, cert, key):
    with running_server(tmp_path, tls_cert_file=str(pki / cert), tls_key_file=str(pki / key)) as running:
        ca = pki / ("ec.pem" if cert == "ec.pem" else "ca.pem")
        with uri_client(running.port, tls=True, tlsCAFile=str(ca)) as c:
            assert c.admin.command("ping")["ok"] == 1.0


def test_tls_and_authentication_together(pki, tmp_path):
    with auth_server(tmp_path, tls_cert_file=str(pki / "server.pem"), tls_key_file=str(pki / "server.key")) as s:
        with uri_client(s.port, tls=True, tlsCAFile=str(pki / "ca.pem"), username="writer",
                        password="writerpw", authSource="app") as c:
            assert c.app.command("ping")["ok"] == 1.0


ENCRYPTED_KEY = ("TLS private key is encrypted: keys protected by a password are not supported; give the key "
                 "unencrypted (openssl pkey -in KEY -out PLAIN_KEY)")


def test_constructor_refuses_bad_tls_files(pki, tmp_path):
    (tmp_path / "junk.pem").write_text("-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n")
    (tmp_path / "junk.key").write_text("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
    (tmp_path / "empty.pem").write_text("nothing here\n")
    missing = str(tmp_path / "missing.pem")
    cases = [
        (missing, pki / "server.key", f"cannot read TLS cert {missing}: No such file or directory"),
        (pki / "server.pem", missing, f"cannot read TLS key {missing}: No such file or directory"),
        (pki / "server.pem", pki / "server.pem", "no private key found in TLS key file"),
        (tmp_path / "junk.pem", pki / "server.key", "invalid TLS certificate: "),
        (pki / "server.pem", tmp_path / "junk.key", "invalid TLS private key: "),
        (tmp_path / "empty.pem", pki / "server.key", "TLS configuration error: "),
        # Each refusal names its real cause.
        (pki / "server.pem", pki / "ec.key", "TLS configuration error: the private key does not match the certificate"),
        (pki / "ec.pem", pki / "server.key", "TLS configuration error: the private key does not match the certificate"),
        (pki / "server.pem", pki / "encrypted_pkcs8.key", ENCRYPTED_KEY),
        (pki / "server.pem", pki / "encrypted_pkcs1.key", ENCRYPTED_KEY),
        (tmp_path, pki / "server.key", f"cannot read TLS cert {tmp_path}: not a regular file"),
        (pki / "server.pem", "/dev/zero", "cannot read TLS key /dev/zero: not a regular file"),
    ]
    client = core.TarnLocalClient(str(tmp_path / "data"))
    try:
        for cert, key, text in cases:
            with pytest.raises(RuntimeError) as info:
                build_server(client, "127.0.0.1", free_port(), tls_cert_file=str(cert), tls_key_file=str(key))
            assert str(info.value).startswith(text), (cert, key, str(info.value))
            if not text.endswith(": "):
                assert str(info.value) == text
    finally:
        client.close()


def test_a_fifo_given_as_certificate_is_refused_at_once(pki, tmp_path):
    fifo = tmp_path / "cert.fifo"
    os.mkfifo(fifo)
    client = core.TarnLocalClient(str(tmp_path / "data"))
    try:
        with pytest.raises(RuntimeError) as info:  # opening it to read would wait for a writer
            build_server(client, "127.0.0.1", free_port(), tls_cert_file=str(fifo),
                         tls_key_file=str(pki / "server.key"))
        assert str(info.value) == f"cannot read TLS cert {fifo}: not a regular file"
    finally:
        client.close()


def test_an_expired_certificate_serves_with_a_warning(pki, tmp_path, caplog):
    with caplog.at_level("WARNING", logger="nimbat.wire.tls"):
        with running_server(tmp_path, tls_cert_file=str(pki / "expired.pem"), tls_key_file=str(pki / "server.key")):
            pass
    warnings = [r.getMessage() for r in caplog.records if r.name == "nimbat.wire.tls"]
    assert warnings == [f"the TLS certificate {pki / 'expired.pem'} expired on 2020-01-02 00:00:00 UTC: "
                        "clients that check it will refuse to connect"]


@pytest.mark.parametrize("text", ["{not json", "[1, 2]"])
def test_a_damaged_users_table_row_stops_the_server_from_starting(tmp_path, text):
    client = core.TarnLocalClient(str(tmp_path))
    try:
        client.sync_kv_put("table:__users", "app.bad", text)
        with pytest.raises(ValueError, match="users table row 'app.bad' is not a user document"):
            build_server(client, "127.0.0.1", free_port(), auth_required=True)
    finally:
        client.close()
