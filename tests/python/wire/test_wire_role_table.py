"""Every built-in role against the whole command table of a server that requires authentication.

The table below is what each role grants, written out as data: for every command the server lists
in listCommands and every role, the command either passes the authorization gate or is refused
with Unauthorized (13) and the gate's own text, as the table says. A command the table does not
place, or a role that grants one command more or less than the table, fails the test."""

import pytest
from pymongo import MongoClient

from wire_harness import ServerProcess

DB = "app"

# Before and after login, whatever the roles.
ALWAYS = {"ping", "hello", "logout", "ismaster", "isMaster", "getnonce", "saslStart", "saslContinue",
          "buildInfo", "buildinfo", "whatsmyuri", "connectionStatus"}
# The caller's own logical session and its transaction: any logged-in user.
OWN_SESSION = {"startSession", "refreshSessions", "endSessions", "startTransaction", "commitTransaction",
               "abortTransaction"}
READS = {"find", "count", "distinct", "aggregate", "getMore", "killCursors", "listCollections", "listIndexes",
         "collStats", "dbStats", "explain", "getFreeMonitoringStatus", "features", "listCommands", "lockInfo"}
WRITES = {"insert", "update", "delete", "findAndModify", "bulkWrite", "create", "drop", "createIndexes",
          "dropIndexes"}
DB_ADMINISTRATION = {"create", "drop", "createIndexes", "dropIndexes", "collMod", "compact", "validate",
                     "reIndex", "renameCollection", "dropDatabase"}
USER_ADMINISTRATION = {"createUser", "dropUser", "updateUser", "usersInfo", "grantRolesToUser",
                       "revokeRolesFromUser", "rolesInfo"}
# Checked against "admin" whatever database they are sent to: only root on "admin" runs them.
SERVER_WIDE = {"top", "fsync", "killOp", "hostInfo", "logRotate", "currentOp", "serverStatus", "getParameter",
               "setParameter", "listDatabases", "shardingState", "connPoolStats", "getCmdLineOpts",
               "replSetGetStatus", "replSetGetConfig", "getLog", "setFreeMonitoring", "killSessions",
               "killAllSessions"}
# In no role's set: root on the command's database runs them.
ROOT_ONLY = {"client.sync", "createSearchIndex", "createSearchIndexes", "listSearchIndexes", "dataSize",
             "estimatedDocumentCount", "findandmodify", "getLastError", "getlasterror", "mapReduce", "mapreduce",
             "profile", "setProfilingLevel", "system.profile"}

ROLE_COMMANDS = {
    "read": READS,
    "readWrite": READS | WRITES,
    "dbAdmin": READS | DB_ADMINISTRATION,
    "userAdmin": USER_ADMINISTRATION,
    "dbOwner": READS | WRITES | DB_ADMINISTRATION | USER_ADMINISTRATION,
    "root": READS | WRITES | DB_ADMINISTRATION | USER_ADMINISTRATION | ROOT_ONLY,
}
# (user, the database of its one grant, its role); each sends every command to DB.
GRANTS = [(role, DB, role) for role in ROLE_COMMANDS] + [("superuser", "admin", "root")]

# What a command is sent with beyond {name: "c", "$db": DB}: enough for the gate to see the
# databases it touches, and nothing that reaches past DB or ends the login before the last command.
EXTRA = {"listDatabases": {"authorizedDatabases": False}}
LAST = ["saslStart", "saslContinue", "logout"]


def expected_refusal(user_db, role, command):
    """The gate's text when it refuses `command` on DB to the grant, None when it lets it pass."""
    if command in ALWAYS or command in OWN_SESSION or (role, user_db) == ("root", "admin"):
        return None
    if command in SERVER_WIDE:
        return f"not authorized on admin to execute command {command}"
    if command in ROLE_COMMANDS[role]:
        return None
    return f"not authorized on {DB} to execute command {command}"


@pytest.fixture(scope="module")
def secured(tmp_path_factory):
    """A server started with --auth over a directory holding one user per grant, made the way the
    first user is: on the server started without it. Yields its port."""
    data = tmp_path_factory.mktemp("roles")
    with ServerProcess(data) as plain_server, MongoClient("127.0.0.1", plain_server.port) as plain:
        for user, db, role in GRANTS:
            plain[db].command("createUser", user, pwd=user + "pw", roles=[{"role": role, "db": db}])
    with ServerProcess(data, "--auth") as server:
        yield server.port


@pytest.fixture(scope="module")
def listed(secured):
    with MongoClient("127.0.0.1", secured, username="superuser", password="superuserpw",
                     authSource="admin") as root:
        return set(root.admin.command("listCommands")["commands"])


def test_the_table_places_every_command_the_server_lists(listed):
    placed = ALWAYS | OWN_SESSION | READS | WRITES | DB_ADMINISTRATION | USER_ADMINISTRATION | SERVER_WIDE \
        | ROOT_ONLY
    assert (sorted(listed - placed), sorted(placed - listed)) == ([], [])


@pytest.mark.parametrize("user, user_db, role", GRANTS, ids=[f"{r}@{d}" for _, d, r in GRANTS])
def test_each_role_runs_exactly_the_commands_the_table_grants_it(secured, listed, user, user_db, role):
    commands = sorted(listed - set(LAST)) + LAST
    wrong = {}
    with MongoClient("127.0.0.1", secured, username=user, password=user + "pw", authSource=user_db,
                     maxPoolSize=1) as client:
        for command in commands:
            reply = client[DB].command({command: "c", **EXTRA.get(command, {})}, check=False)
            refusal = reply.get("errmsg") if reply.get("code") == 13 else None
            wanted = expected_refusal(user_db, role, command)
            if refusal != wanted:
                wrong[command] = {"wanted": wanted, "got": reply}
    assert wrong == {}
