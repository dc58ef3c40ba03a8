// Authentication and authorisation over Python objects: the gate's decisions for command
// documents, saslStart/saslContinue against a client written here, and the user and role
// commands with their stored documents and users-table rows.
#include <gtest/gtest.h>

#include <filesystem>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/wire/auth/auth_commands.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/auth/auth_gate.h"
#include "bindings/wire/base/python_codec.h"
#include "bindings/wire/codec/message.h"
#include "bindings/wire/commands/registry.h"
#include "python_env.h"
#include "scram_test_client.h"

namespace nimbat::py {
namespace {

using wire::RoleGrant;
using Handler = PyObject* (*)(AuthConnection&, PyObject*);

// Both calls return borrowed references, so the result must not be released. The dict is the
// namespace in which the tests' Python code and EXPECT_PY expressions meet.
PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

// The dict takes its own reference, so the caller still owns, and may drop, the one it passed in.
// The ASSERT leaves only this helper, not the test that called it.
void set_global(const char* name, PyObject* value) {
  ASSERT_EQ(PyDict_SetItemString(main_dict(), name, value), 0);
}

// Wraps the raw result in an owning PyRef. A failed expression is reported together with its
// Python error and comes back as an empty PyRef, which callers have to allow for.
PyRef eval(const std::string& expression) {
  PyRef value = PyRef::steal(testing::eval(expression));
  EXPECT_TRUE(value) << expression << ": " << testing::take_error();
  return value;
}

// Used inside failure messages, so an object whose repr raises yields the error text instead of
// breaking the report.
std::string repr(PyObject* value) {
  PyRef text = PyRef::steal(PyObject_Repr(value));
  if (!text) return testing::take_error();
  return PyUnicode_AsUTF8(text.get());
}

// Asserts a Python expression over the globals (r: the last reply, store, audit, lock, ...).
#define EXPECT_PY(expression)                                                          \
  do {                                                                                 \
    PyRef nb_value_ = eval(expression);                                                \
    EXPECT_TRUE(nb_value_&& PyObject_IsTrue(nb_value_.get()) == 1)                     \
        << (expression) << "\n  r = " << repr(PyDict_GetItemString(main_dict(), "r")); \
  } while (0)

// The Python globals outlive a single test, so the static flag makes the definitions run once per
// process although each SetUp calls this.
void define_python_helpers() {
  static bool defined = false;
  if (defined) return;
  defined = true;
  // The test site-packages directory goes to the front of sys.path before bson is imported, so
  // that bson is looked up there first. RecordingAudit keeps each event as a tuple of its
  // arguments. RecordingLock notes entry and exit in order, and records the exit before it may
  // raise. recomputed_keys derives the salted password with PBKDF2 and returns the base64 stored
  // key, a SHA-256 of the client key, and the server key.
  testing::run(std::string("import sys\nsys.path.insert(0, '") + NIMBAT_TEST_SITE_PACKAGES +
               "')\n" + R"(
import base64, hashlib, hmac
import bson, bson.json_util

class RecordingAudit:
    def __init__(self):
        self.enabled = True
        self.events = []
    def is_enabled(self):
        return self.enabled
    def log_auth_event(self, *args):
        self.events.append(args)

class RecordingLock:
    def __init__(self):
        self.calls = []
        self.fail_exit = False
    def __enter__(self):
        self.calls.append('enter')
    def __exit__(self, *args):
        self.calls.append(('exit',) + args)
        if self.fail_exit:
            raise OSError('exit failed')

def recomputed_keys(password, entry):
    salted = hashlib.pbkdf2_hmac('sha256', password.encode(), base64.b64decode(entry['salt']),
                                 entry['iterationCount'])
    client_key = hmac.new(salted, b'Client Key', 'sha256').digest()
    return (base64.b64encode(hashlib.sha256(client_key).digest()).decode(),
            base64.b64encode(hmac.new(salted, b'Server Key', 'sha256').digest()).decode())
)");
}

// ---- the gate -----------------------------------------------------------------------------------

std::optional<std::string> refusal_for(const std::optional<std::vector<RoleGrant>>& grants,
                                       const std::string& command,
                                       const std::string& sequences = "",
                                       const CursorNamespace& cursors = {}) {
  // No grants at all means a connection before login, while an empty list means a logged-in user
  // without roles. The gate answers differently: {'find': ...} gets "command requires
  // authentication" in the first case and "not authorized on d ..." in the second.
  AuthState state;
  if (grants) {
    state.set_user("u");
    state.set_roles(*grants);
  }
  PyRef cmd = eval(command);
  // An empty string stands for a command without document sequences, and the gate then receives a
  // null pointer.
  PyRef seqs = sequences.empty() ? PyRef() : eval(sequences);
  auto refusal = gate_refusal(state, find_command, cmd.get(), seqs.get(), cursors);
  // The gate answers through its return value, so it must not leave a Python exception set, even
  // for input such as None or a list.
  EXPECT_FALSE(PyErr_Occurred()) << testing::take_error();
  return refusal;
}

TEST(AuthGate, BeforeLoginOnlyTheHandshakeAndAuthenticationCommandsPass) {
  // Names with two accepted spellings, such as ismaster and isMaster, are listed one by one, since
  // the match is on exact text.
  for (const char* name :
       {"ping", "hello", "logout", "ismaster", "isMaster", "getnonce", "saslStart", "buildInfo",
        "buildinfo", "whatsmyuri", "saslContinue", "connectionStatus"}) {
    EXPECT_EQ(refusal_for(std::nullopt, "{'" + std::string(name) + "': 1, '$db': 'admin'}"),
              std::nullopt)
        << name;
  }
  // 'ISMASTER' shows that case matters. The inputs that are no command at all, such as an empty
  // dict, a list, an int key or None, get the same refusal. startSession and commitTransaction
  // pass for any logged-in user in the role table, yet not before login.
  for (const char* command :
       {"{'ISMASTER': 1}", "{'listDatabases': 1, '$db': 'admin'}", "{'find': 'c', '$db': 'd'}",
        "{}", "[('ping', 1)]", "{1: 'ping'}", "None", "{'startSession': 1, '$db': 'admin'}",
        "{'commitTransaction': 1, '$db': 'admin'}"}) {
    EXPECT_EQ(refusal_for(std::nullopt, command), "command requires authentication") << command;
  }
}

// Each row logs in with the given grants and sends one command without sequences or cursors. The
// refusal names the database on which the right was missing, which is not always the "$db" of the
// command.
TEST(AuthGate, RoleTable) {
  struct Case {
    std::vector<RoleGrant> grants;
    std::string command;
    std::string refusal;  // empty: allowed
  };
  const std::vector<RoleGrant> read_write_d = {{"readWrite", "d"}};
  // A missing or non-string "$db" counts as "test": readWrite on d therefore does not cover
  // {'insert': 'c'}, and the refusal names test. A grant on "*" covers any database, and root on
  // admin reaches others as well, while root on d stops at d. Role names are case-sensitive, so
  // "Read" grants nothing.
  const Case cases[] = {
      {{}, "{'ping': 1}", ""},
      {{}, "{'find': 'c', '$db': 'd'}", "not authorized on d to execute command find"},
      {read_write_d, "{'find': 'c', '$db': 'd'}", ""},
      {read_write_d, "{'insert': 'c', '$db': 'd'}", ""},
      {read_write_d, "{'insert': 'c'}", "not authorized on test to execute command insert"},
      {read_write_d, "{'insert': 'c', '$db': 5}",
       "not authorized on test to execute command insert"},
      {read_write_d, "{'createUser': 'x', '$db': 'd'}",
       "not authorized on d to execute command createUser"},
      // The commands of the caller's own session pass for any logged-in user, on any database;
      // those reaching other users' sessions keep their rights.
      {{{"read", "d"}}, "{'startSession': 1, '$db': 'admin'}", ""},
      {{{"read", "d"}}, "{'refreshSessions': [], '$db': 'admin'}", ""},
      {{}, "{'endSessions': [], '$db': 'admin'}", ""},
      {{{"read", "d"}}, "{'startTransaction': 1, '$db': 'e'}", ""},
      {{{"read", "d"}}, "{'commitTransaction': 1, '$db': 'admin'}", ""},
      {read_write_d, "{'abortTransaction': 1, '$db': 'admin'}", ""},
      {read_write_d, "{'killSessions': [], '$db': 'admin'}",
       "not authorized on admin to execute command killSessions"},
      {read_write_d, "{'killAllSessions': [], '$db': 'd'}",
       "not authorized on admin to execute command killAllSessions"},
      // A command on the whole server needs root on admin (or "*"), whatever its "$db" says.
      {{{"dbOwner", "d"}},
       "{'setParameter': 1, 'logLevel': 1, '$db': 'd'}",
       "not authorized on admin to execute command setParameter"},
      {{{"root", "d"}},
       "{'setParameter': 1, 'logLevel': 1, '$db': 'd'}",
       "not authorized on admin to execute command setParameter"},
      {{{"read", "d"}},
       "{'serverStatus': 1, '$db': 'd'}",
       "not authorized on admin to execute command serverStatus"},
      {{{"dbAdmin", "admin"}},
       "{'getLog': 'global', '$db': 'admin'}",
       "not authorized on admin to execute command getLog"},
      {{{"root", "*"}}, "{'getCmdLineOpts': 1, '$db': 'd'}", ""},
      // listDatabases lists what the roles name: any login may ask, unless it asks for all.
      {{{"read", "d"}}, "{'listDatabases': 1, '$db': 'admin'}", ""},
      {{{"read", "d"}},
       "{'listDatabases': 1, 'authorizedDatabases': False, '$db': 'admin'}",
       "not authorized on admin to execute command listDatabases"},
      {{{"read", "d"}},
       "{'insert': 'c', '$db': 'd'}",
       "not authorized on d to execute command insert"},
      {{{"read", "d"}}, "{'find': 'c', '$db': 'e'}", "not authorized on e to execute command find"},
      {{{"dbAdmin", "d"}}, "{'createIndexes': 'c', '$db': 'd'}", ""},
      {{{"dbAdmin", "d"}}, "{'find': 'c', '$db': 'd'}", ""},
      {{{"dbAdmin", "d"}},
       "{'insert': 'c', '$db': 'd'}",
       "not authorized on d to execute command insert"},
      {{{"userAdmin", "d"}}, "{'createUser': 'x', '$db': 'd'}", ""},
      {{{"userAdmin", "d"}},
       "{'find': 'c', '$db': 'd'}",
       "not authorized on d to execute command find"},
      {{{"dbOwner", "d"}}, "{'dropUser': 'x', '$db': 'd'}", ""},
      {{{"dbOwner", "d"}}, "{'insert': 'c', '$db': 'd'}", ""},
      {{{"dbOwner", "d"}},
       "{'getLastError': 1, '$db': 'd'}",
       "not authorized on d to execute command getLastError"},
      {{{"read", "*"}}, "{'find': 'c', '$db': 'anything'}", ""},
      {{{"root", "admin"}}, "{'killOp': 1, '$db': 'elsewhere'}", ""},
      {{{"root", "d"}}, "{'dropDatabase': 1, '$db': 'd'}", ""},
      {{{"root", "d"}},
       "{'dropDatabase': 1, '$db': 'e'}",
       "not authorized on e to execute command dropDatabase"},
      {{{"Read", "d"}}, "{'find': 'c', '$db': 'd'}", "not authorized on d to execute command find"},
      {{{"read", "e"}, {"readWrite", "d"}}, "{'insert': 'c', '$db': 'd'}", ""},
      {{{"root", "admin"}}, "{}", ""},  // the empty name passes only through root
      {read_write_d, "{}", "not authorized on test to execute command "},
  };
  for (const Case& c : cases) {
    auto refusal = refusal_for(c.grants, c.command);
    // An allowed command gives no refusal, which value_or turns into the empty string that the
    // table uses for "allowed".
    EXPECT_EQ(refusal.value_or(""), c.refusal) << c.command;
  }
}

// Here the databases come from the command's arguments rather than from "$db" alone, and one of
// them without the needed right is enough to refuse the whole command.
TEST(AuthGate, EveryDatabaseACommandTouchesIsAuthorised) {
  struct Case {
    std::vector<RoleGrant> grants;
    std::string command;
    // A Python dict from sequence name to its list of documents, or empty when the command has
    // none.
    std::string sequences;
    std::string refusal;
  };
  const std::vector<RoleGrant> rw_d = {{"readWrite", "d"}};
  const std::vector<RoleGrant> admin_d = {{"dbAdmin", "d"}};
  // The database of a namespace ends at its first dot: 'e.b.c' belongs to e. A name without a dot,
  // like 'b', falls back to "$db". nsInfo items of the wrong shape, such as 5 or a list, name no
  // database and do not cause a refusal. An aggregate that writes to e needs the write right on
  // its own database too: read on d with readWrite on e is refused on d.
  const Case cases[] = {
      // bulkWrite: every namespace of nsInfo, in the body or in a document sequence.
      {rw_d, "{'bulkWrite': 1, 'nsInfo': [{'ns': 'd.a'}, {'ns': 'b'}], '$db': 'd'}", "", ""},
      // Sent to admin by drivers: only the namespaces it writes count.
      {rw_d, "{'bulkWrite': 1, 'nsInfo': [{'ns': 'd.a'}], '$db': 'admin'}", "", ""},
      {rw_d, "{'bulkWrite': 1, '$db': 'admin'}", "",
       "not authorized on admin to execute command bulkWrite"},
      {rw_d, "{'bulkWrite': 1, 'nsInfo': [{'ns': 'd.a'}, {'ns': 'e.b'}], '$db': 'd'}", "",
       "not authorized on e to execute command bulkWrite"},
      {rw_d, "{'bulkWrite': 1, '$db': 'd'}", "{'nsInfo': [{'ns': 'e.b.c'}], 'ops': []}",
       "not authorized on e to execute command bulkWrite"},
      {rw_d, "{'bulkWrite': 1, 'nsInfo': [{'ns': 5}, ['e.x'], 'e.y'], '$db': 'd'}", "", ""},
      // renameCollection: both namespaces, not the admin database it is sent to.
      {admin_d, "{'renameCollection': 'd.a', 'to': 'd.b', '$db': 'admin'}", "", ""},
      {admin_d, "{'renameCollection': 'd.a', 'to': 'e.b', '$db': 'admin'}", "",
       "not authorized on e to execute command renameCollection"},
      {admin_d, "{'renameCollection': 'e.a', 'to': 'd.b', '$db': 'd'}", "",
       "not authorized on e to execute command renameCollection"},
      {admin_d, "{'renameCollection': 'a', 'to': 'b', '$db': 'admin'}", "",
       "not authorized on admin to execute command renameCollection"},
      // aggregate: $out and $merge need a write right on their target.
      {{{"read", "d"}}, "{'aggregate': 'c', 'pipeline': [{'$match': {}}], '$db': 'd'}", "", ""},
      {{{"read", "d"}},
       "{'aggregate': 'c', 'pipeline': [{'$out': 'x'}], '$db': 'd'}",
       "",
       "not authorized on d to execute command aggregate"},
      {{{"read", "d"}},
       "{'aggregate': 'c', 'pipeline': [{'$merge': {'into': 'x'}}], '$db': 'd'}",
       "",
       "not authorized on d to execute command aggregate"},
      {{{"dbAdmin", "d"}},
       "{'aggregate': 'c', 'pipeline': [{'$out': 'x'}], '$db': 'd'}",
       "",
       "not authorized on d to execute command aggregate"},
      {rw_d, "{'aggregate': 'c', 'pipeline': [{'$out': 'x'}], '$db': 'd'}", "", ""},
      {rw_d, "{'aggregate': 'c', 'pipeline': [{'$out': {'db': 'e', 'coll': 'x'}}], '$db': 'd'}", "",
       "not authorized on e to execute command aggregate"},
      {rw_d,
       "{'aggregate': 'c', 'pipeline': [{'$merge': {'into': {'db': 'e', 'coll': 'x'}}}], '$db': "
       "'d'}",
       "", "not authorized on e to execute command aggregate"},
      {{{"read", "d"}, {"readWrite", "e"}},
       "{'aggregate': 'c', 'pipeline': [{'$out': {'db': 'e', 'coll': 'x'}}], '$db': 'd'}",
       "",
       "not authorized on d to execute command aggregate"},
      // usersInfo: a {user, db} form names its database.
      {{{"userAdmin", "d"}}, "{'usersInfo': 1, '$db': 'd'}", "", ""},
      {{{"userAdmin", "d"}}, "{'usersInfo': {'user': 'u', 'db': 'd'}, '$db': 'd'}", "", ""},
      {{{"userAdmin", "d"}},
       "{'usersInfo': {'user': 'u', 'db': 'e'}, '$db': 'd'}",
       "",
       "not authorized on e to execute command usersInfo"},
      // dataSize reads the namespace it is given.
      {{{"root", "d"}},
       "{'dataSize': 'e.c', '$db': 'd'}",
       "",
       "not authorized on e to execute command dataSize"},
      {{{"root", "d"}}, "{'dataSize': 'd.c', '$db': 'd'}", "", ""},
  };
  for (const Case& c : cases) {
    auto refusal = refusal_for(c.grants, c.command, c.sequences);
    EXPECT_EQ(refusal.value_or(""), c.refusal) << c.command;
  }
}

// For getMore and killCursors the gate asks the cursor lookup which namespace an id reads, and
// checks that database as well as "$db".
TEST(AuthGate, ACursorIsReadOnlyInItsOwnDatabase) {
  // Cursor 5 reads d.c, cursor 7 reads e.c; other ids are unknown.
  const CursorNamespace cursors = [](uint64_t id) -> std::optional<std::string> {
    if (id == 5) return "d.c";
    if (id == 7) return "e.c";
    return std::nullopt;
  };
  const std::vector<RoleGrant> read_d = {{"read", "d"}};
  // With read on d only, getMore 7 sent to d is refused on e, where the cursor reads, and getMore
  // 5 sent to e is refused on e, where the command is addressed. An unknown id or one that is no
  // number adds no database. In killCursors a single foreign cursor, 7 in [5, 7], refuses the
  // whole command.
  const std::pair<std::string, std::string> cases[] = {
      {"{'getMore': 5, 'collection': 'c', '$db': 'd'}", ""},
      {"{'getMore': 7, 'collection': 'c', '$db': 'd'}",
       "not authorized on e to execute command getMore"},
      {"{'getMore': 99, 'collection': 'c', '$db': 'd'}", ""},  // not found by the handler
      {"{'getMore': 'x', '$db': 'd'}", ""},
      {"{'killCursors': 'c', 'cursors': [5, 99], '$db': 'd'}", ""},
      {"{'killCursors': 'c', 'cursors': [5, 7], '$db': 'd'}",
       "not authorized on e to execute command killCursors"},
      {"{'getMore': 5, 'collection': 'c', '$db': 'e'}",
       "not authorized on e to execute command getMore"},
  };
  for (const auto& [command, refusal] : cases) {
    EXPECT_EQ(refusal_for(read_d, command, "", cursors).value_or(""), refusal) << command;
  }
}

// ---- handlers -----------------------------------------------------------------------------------

class FakeConnection : public AuthConnection {
 public:
  // Public, so that tests can read what a login left behind or set a user and roles without going
  // through SCRAM.
  AuthState state;
  // These own their objects. The store, lock and audit accessors below hand out plain borrowed
  // pointers, valid while this connection holds them.
  PyRef store, lock, audit, client;
  // Set to false, it makes the store and lock accessors fail, as on a context that has not been
  // initialised.
  bool imports_loaded = true;
  // Returned by authorization_enforced(). It is off by default, so tests can create users with any
  // roles without first having a caller who may grant them.
  bool enforced = false;

  AuthState& auth_state() override { return state; }
  // The check comes first, so that a handler sees the Python error instead of a store.
  Fallible<PyObject*> user_store() override {
    NB_TRY(imports());
    return store.get();
  }
  Fallible<PyObject*> user_store_lock() override {
    NB_TRY(imports());
    return lock.get();
  }
  Fallible<PyObject*> audit_object() override { return audit.get(); }
  std::string remote_address() override { return "127.0.0.1:40000"; }
  // Returns a PyRef, not a borrowed pointer, so the handler holds a reference of its own.
  Fallible<PyRef> tarn_client() override { return client; }
  bool authorization_enforced() override { return enforced; }

 private:
  FallibleVoid imports() {
    if (imports_loaded) return {};
    return raise(PyExc_RuntimeError,
                 "CachedImports not initialized -- dispatch() has not run on this context yet "
                 "(lazy init happens on first rs_dispatch call)");
  }
};

// Gives each test an empty user store, a recording lock and audit, and a client on its own
// temporary directory. run() calls a handler and leaves its reply in the Python global r, where
// EXPECT_PY inspects it; login() builds a whole SCRAM exchange from two such runs.
class AuthCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    define_python_helpers();
    // mkdtemp replaces the XXXXXX in place with the name it created, so it needs a writable
    // string, and the path is taken from it only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbat-auth-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Binds fresh objects before they are fetched below. The connection and the Python globals
    // then share them, so an assertion on store sees what a handler wrote and a change made from
    // Python reaches the handlers. Resetting r keeps a reply of the previous test out of this one.
    testing::run("store = {}\nlock = RecordingLock()\naudit = RecordingAudit()\nr = None\n");
    conn_.store = eval("store");
    conn_.lock = eval("lock");
    conn_.audit = eval("audit");
    conn_.client = PyRef::steal(PyObject_CallFunction(
        reinterpret_cast<PyObject*>(tarn_local_client_type()), "s", (dir_ / "db").c_str()));
    ASSERT_TRUE(conn_.client) << testing::take_error();
  }
  void TearDown() override {
    // The fixture lets go of the client before the directory beneath it is deleted.
    conn_.client = PyRef();
    std::filesystem::remove_all(dir_);
  }

  // Runs a handler on a command (a Python expression); the reply is r, a raised error the result.
  std::string run(Handler handler, const std::string& command) {
    // The error of an expression that does not evaluate has already been reported by eval, and the
    // text returned here makes the caller's comparison fail as well.
    PyRef cmd = eval(command);
    if (!cmd) return "bad command";
    PyRef reply = PyRef::steal(handler(conn_, cmd.get()));
    std::string error = testing::take_error();
    // A C function must not return a value while an exception is set. Such a reply is turned into
    // an error, so the handler cannot pass as successful.
    if (reply && !error.empty()) error = "a reply with an exception left set: " + error;
    // After a raised error r becomes None, so a later check cannot match the reply of an earlier
    // command.
    set_global("r", reply ? reply.get() : Py_None);
    return error;
  }
  // Takes a reference of its own, so the object outlives a later rebinding of the global.
  PyRef global(const char* name) { return PyRef::borrow(PyDict_GetItemString(main_dict(), name)); }

  // One saslStart/saslContinue exchange with the test client; the saslContinue reply is r.
  std::string login(const std::string& user, const std::string& password,
                    const std::string& db = "admin", const std::string& continue_db = "") {
    // The client nonce is fixed, which lets a test send the same one again; what differs between
    // two conversations then comes from the server.
    wire::testing::TestClient client{password, "n=" + user + ",r=fyko+d2lbbFgONRv9qkxdawL"};
    // "n,," is the SCRAM header for a client without channel binding. The client keeps the bare
    // part separately because the proof is computed over it.
    set_payload("n,," + client.client_first_bare);
    std::string error = run(sasl_start_command,
                            "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': payload, "
                            "'$db': '" +
                                db + "'}");
    if (!error.empty()) return error;
    // A borrowed pointer into the reply. The global r keeps that reply alive until the next run()
    // rebinds it, so it has to be used up before saslContinue is sent.
    PyObject* server_first = PyDict_GetItemString(global("r").get(), "payload");
    // A refused saslStart is a reply without a bytes payload. Returning its text makes a caller
    // that expects "" fail and show the reply.
    if (server_first == nullptr || !PyBytes_Check(server_first))
      return "saslStart: " + repr(global("r").get());
    // Overwrites the payload global and leaves the final message there after login() returns, so
    // tests can send it a second time.
    set_payload(client.final_message(PyBytes_AsString(server_first)));
    expected_server_final_ = client.expected_server_final();
    // An empty result only means that no Python error was raised. A wrong password also ends here
    // with "", and callers must look at r to learn whether the login went through.
    return run(sasl_continue_command,
               "{'saslContinue': 1, 'conversationId': 1, 'payload': payload, '$db': '" +
                   (continue_db.empty() ? db : continue_db) + "'}");
  }
  // The size is passed explicitly, so the payload reaches the handler byte for byte. It is a bytes
  // object because the handler refuses a str.
  void set_payload(const std::string& bytes) {
    PyRef payload = PyRef::steal(
        PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    set_global("payload", payload.get());
  }
  // fields starts with the user name as a Python literal and may go on with more items: "'alice',
  // '$db': 'd'" becomes {'createUser': 'alice', '$db': 'd'}.
  void create_user(const std::string& fields) {
    ASSERT_EQ(run(create_user_command, "{'createUser': " + fields + "}"), "");
    EXPECT_PY("r == {'ok': 1.0}");
  }

  // Holds the client's database under "db" and is removed with all its content after the test.
  std::filesystem::path dir_;
  FakeConnection conn_;
  // The server's final message as the test client computed it at the last login, to be compared
  // with what the server really sent.
  std::string expected_server_final_;
};

TEST_F(AuthCommands, CreateUserStoresKeysNeverThePasswordAndMirrorsTheTable) {
  create_user(
      "'alice', 'pwd': 'pencil', 'roles': [{'role': 'readWrite', 'db': 'd'}], '$db': 'admin'");
  // The store key is the database and the user name joined by a dot, and the same key finds the
  // row in the users table below.
  EXPECT_PY("list(store) == ['admin.alice']");
  testing::run("doc = store['admin.alice']\nentry = doc['credentials']['SCRAM-SHA-256']\n");
  EXPECT_PY("list(doc) == ['_id', 'userId', 'user', 'db', 'roles', 'mechanisms', 'credentials']");
  EXPECT_PY("doc['_id'] == 'admin.alice' and doc['user'] == 'alice' and doc['db'] == 'admin'");
  EXPECT_PY("type(doc['userId']) is bson.ObjectId");
  EXPECT_PY(
      "doc['roles'] == [{'role': 'readWrite', 'db': 'd'}] and doc['mechanisms'] == "
      "['SCRAM-SHA-256']");
  EXPECT_PY("list(doc['credentials']) == ['SCRAM-SHA-256']");
  EXPECT_PY("list(entry) == ['salt', 'storedKey', 'serverKey', 'iterationCount']");
  // The salt is 24 random bytes before base64 encoding. SaslStartAnnouncesTheStoredSaltAndCount
  // replaces this count of 15000 with another one to show that login reads it from the document.
  EXPECT_PY("len(base64.b64decode(entry['salt'])) == 24 and entry['iterationCount'] == 15000");
  // hashlib and hmac are the oracle for the stored keys.
  EXPECT_PY("recomputed_keys('pencil', entry) == (entry['storedKey'], entry['serverKey'])");
  // Searches the text of the whole document, so the password would be found at any depth.
  EXPECT_PY("'pencil' not in repr(doc)");

  // Reads the row back through the client, independently of the Python dict, which shows that the
  // handler wrote both places.
  PyRef row = PyRef::steal(sync_kv_get_body(conn_.client.get(), "table:__users", "admin.alice"));
  ASSERT_TRUE(row) << testing::take_error();
  set_global("row", row.get());
  // The row is the document's BSON (base64 text), read back exactly.
  EXPECT_PY("bson.decode(base64.b64decode(row)) == doc");
  // The lock is taken once for the whole command and left without an exception.
  EXPECT_PY("lock.calls == ['enter', ('exit', None, None, None)]");
}

// Refusals come in two kinds: faults in the request's meaning, such as a taken or empty name, are
// replies with ok 0, while a password of the wrong type or one that cannot be prepared raises a
// Python error, which run() returns as text.
TEST_F(AuthCommands, CreateUserRefusals) {
  // Without a pwd the user is created with no credentials at all and with an empty role list.
  create_user("'alice', '$db': 'admin'");
  EXPECT_PY("'credentials' not in store['admin.alice'] and store['admin.alice']['roles'] == []");
  // The name is taken already, so the password is of no use: the reply is code 11000 and the
  // stored user keeps having no credentials.
  ASSERT_EQ(run(create_user_command, "{'createUser': 'alice', 'pwd': 'x', '$db': 'admin'}"), "");
  EXPECT_PY(
      "r == {'ok': 0, 'errmsg': 'User \"alice@admin\" already exists', 'code': 11000, "
      "'codeName': 'DuplicateKey'}");
  create_user("'alice', '$db': 'other'");  // another database, another user
  EXPECT_PY("sorted(store) == ['admin.alice', 'other.alice']");
  ASSERT_EQ(run(create_user_command, "{'createUser': '', '$db': 'admin'}"), "");
  EXPECT_PY("r['code'] == 72 and r['errmsg'] == 'createUser requires a username'");
  EXPECT_EQ(run(create_user_command, "{'createUser': 'bob', 'pwd': 5}"),
            "TypeError: 'int' object is not an instance of 'str'");
  // A password SASLprep refuses could never be proved by a conforming client.
  EXPECT_EQ(run(create_user_command, "{'createUser': 'bob', 'pwd': 'a\\x07b'}"),
            "ValueError: password is not valid for SCRAM-SHA-256: prohibited character");
  // Neither the empty name nor the two failed attempts for bob left an entry behind.
  EXPECT_PY("sorted(store) == ['admin.alice', 'other.alice']");
  // From here on the store cannot be reached, and the command must pass that error on unchanged.
  conn_.imports_loaded = false;
  EXPECT_EQ(run(create_user_command, "{'createUser': 'bob'}"),
            "RuntimeError: CachedImports not initialized -- dispatch() has not run on this "
            "context yet (lazy init happens on first rs_dispatch call)");
}

TEST_F(AuthCommands, LoginSetsUserDatabaseAndRolesAndVerifiesTheServer) {
  create_user("'alice', 'pwd': 'pencil', '$db': 'admin'");
  // Items no user command stores any more, as a host may have put them there: login skips them.
  testing::run(
      "store['admin.alice']['roles'] = [{'role': 'read', 'db': 'sales'}, 'readWrite', "
      "{'role': ''}, 5, {'db': 'x'}]\n");
  ASSERT_EQ(login("alice", "pencil"), "");
  // The dict takes its own reference, so the temporary PyRef may go at the end of the statement.
  set_global("expected", PyRef::steal(PyBytes_FromString(expected_server_final_.c_str())).get());
  // Comparing the payload checks the server's signature, which only a server holding the right key
  // can compute.
  EXPECT_PY("r == {'conversationId': 1, 'done': True, 'payload': expected, 'ok': 1.0}");
  EXPECT_EQ(conn_.state.user(), "alice");
  EXPECT_EQ(conn_.state.db(), "admin");
  // Five stored items give two grants. The document keeps its own database, sales; the bare
  // 'readWrite' takes the database of the user, admin; the empty role name, the 5 and the item
  // without a role are passed over.
  EXPECT_EQ(conn_.state.roles(),
            (std::vector<RoleGrant>{{"read", "sales"}, {"readWrite", "admin"}}));
  // The event holds its name, the user, the database, the remote address, the outcome and an error
  // text that is empty on success.
  EXPECT_PY("audit.events == [('authenticate', 'alice', 'admin', '127.0.0.1:40000', True, '')]");
  // The conversation is spent: the same final message again finds none.
  ASSERT_EQ(run(sasl_continue_command, "{'saslContinue': 1, 'payload': payload, '$db': 'admin'}"),
            "");
  EXPECT_PY("r['code'] == 18 and r['errmsg'] == 'no active SCRAM conversation'");
}

TEST_F(AuthCommands, SaslStartAnnouncesTheStoredSaltAndCount) {
  create_user("'alice', 'pwd': 'pencil', '$db': 'admin'");
  // 4096 differs from the count createUser stores, so the test can tell a count read from the user
  // document from a built-in one.
  testing::run("store['admin.alice']['credentials']['SCRAM-SHA-256']['iterationCount'] = 4096\n");
  set_payload("n,,n=alice,r=abc");
  ASSERT_EQ(run(sasl_start_command,
                "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': "
                "payload, '$db': 'admin'}"),
            "");
  EXPECT_PY("list(r) == ['conversationId', 'done', 'payload', 'ok'] and r['done'] is False");
  EXPECT_PY(
      "r['payload'].decode().endswith(',s=' + store['admin.alice']['credentials']"
      "['SCRAM-SHA-256']['salt'] + ',i=4096')");
  // The first field is "r=", the client's nonce "abc" and 32 characters added by the server: 2 + 3
  // + 32 = 37. The client's part must come first and unchanged, since SCRAM has the client check
  // it.
  EXPECT_PY("r['payload'].startswith(b'r=abc') and len(r['payload'].split(b',')[0]) == 2 + 3 + 32");
}

// Three different causes must give one and the same reply, so that a client cannot learn from it
// whether a user exists or has a password.
TEST_F(AuthCommands, WrongPasswordUnknownUserAndUserWithoutCredentialsFailAlike) {
  create_user("'alice', 'pwd': 'pencil', '$db': 'admin'");
  create_user("'nopass', '$db': 'admin'");
  ASSERT_EQ(login("alice", "pencil2"), "");
  // Keeps the first refusal under another name, because the next login rebinds r.
  testing::run("wrong = r\n");
  EXPECT_PY(
      "wrong == {'ok': 0, 'errmsg': 'SCRAM verification failed: authentication failed', "
      "'code': 18, 'codeName': 'AuthenticationFailed'}");
  for (const char* user : {"ghost", "nopass"}) {
    // login() returns "" only if saslStart answered with a payload, so an unknown user also
    // receives a salt and a count and is turned down only at saslContinue.
    ASSERT_EQ(login(user, "pencil"), "") << user;
    EXPECT_PY("r == wrong");
  }
  EXPECT_FALSE(conn_.state.user());
  EXPECT_PY("[e[0] for e in audit.events] == ['authFailure'] * 3");
  // The audit does record the name that was tried, even one that no stored user has.
  EXPECT_PY(
      "audit.events[1] == ('authFailure', 'ghost', 'admin', '127.0.0.1:40000', False, "
      "'SCRAM verification failed: authentication failed')");
}

TEST_F(AuthCommands, PasswordsAreSaslpreppedAsDriversPrepareThem) {
  // Drivers send the SASLprep form of a password: a soft hyphen vanishes, U+2168 becomes "IX".
  create_user("'alice', 'pwd': 'I\\u00adX', '$db': 'admin'");
  // The password is given as the single Roman numeral character, and the login below succeeds with
  // the two letters "IX", so createUser must have prepared it before deriving the keys.
  create_user("'bob', 'pwd': '\\u2168', '$db': 'admin'");
  ASSERT_EQ(login("alice", "IX"), "");
  EXPECT_PY("r['done'] is True");
  ASSERT_EQ(login("bob", "IX"), "");
  EXPECT_PY("r['done'] is True");
  // The client proves the password with the soft hyphen still in it, which derives other keys than
  // the prepared "IX".
  ASSERT_EQ(login("alice", "I\u00adX"), "");  // the unprepared bytes are not the password
  EXPECT_PY("r['code'] == 18");
}

// A refused login must touch neither the user nor the roles of the one before it, so the
// connection goes on as alice with root on admin.
TEST_F(AuthCommands, AFailedLoginKeepsAnEarlierOne) {
  create_user("'alice', 'pwd': 'pencil', '$db': 'admin', 'roles': ['root']");
  ASSERT_EQ(login("alice", "pencil"), "");
  ASSERT_EQ(login("alice", "nope"), "");
  EXPECT_PY("r['code'] == 18");
  EXPECT_EQ(conn_.state.user(), "alice");
  EXPECT_EQ(conn_.state.roles(), (std::vector<RoleGrant>{{"root", "admin"}}));
}

// The two users share a name and a password, but the one in other has root. An exchange started on
// admin and finished on other must not log in as either of them.
TEST_F(AuthCommands, SaslContinueOnAnotherDatabaseIsRefused) {
  create_user("'alice', 'pwd': 'pencil', '$db': 'admin'");
  create_user("'alice', 'pwd': 'pencil', '$db': 'other', 'roles': ['root']");
  ASSERT_EQ(login("alice", "pencil", "admin", "other"), "");
  EXPECT_PY(
      "r['code'] == 18 and r['errmsg'] == 'SCRAM verification failed: saslContinue must be "
      "sent to the database of its saslStart'");
  EXPECT_FALSE(conn_.state.user());
  EXPECT_TRUE(conn_.state.roles().empty());
  // The audit names the database of the saslContinue, not the one where the exchange began.
  EXPECT_PY("audit.events[-1][0] == 'authFailure' and audit.events[-1][2] == 'other'");
  // The attempt used the conversation up.
  ASSERT_EQ(run(sasl_continue_command, "{'saslContinue': 1, 'payload': payload, '$db': 'admin'}"),
            "");
  EXPECT_PY("r['errmsg'] == 'no active SCRAM conversation'");
}

TEST_F(AuthCommands, AReplayedFinalMessageFailsOnANewConversation) {
  create_user("'alice', 'pwd': 'pencil', '$db': 'admin'");
  ASSERT_EQ(login("alice", "pencil"), "");
  // Saves the final message of the successful login before payload is overwritten by the next
  // saslStart.
  testing::run("replayed = payload\n");
  // The same client nonce as in login(), so the two conversations differ in the server's part of
  // the nonce, and that part alone has to stop the replay.
  set_payload("n,,n=alice,r=fyko+d2lbbFgONRv9qkxdawL");
  ASSERT_EQ(
      run(sasl_start_command, "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': payload}"),
      "");
  ASSERT_EQ(run(sasl_continue_command, "{'saslContinue': 1, 'payload': replayed}"), "");
  // The old message carries the nonce of the first conversation, so it is refused for that reason.
  EXPECT_PY("r['errmsg'] == 'SCRAM verification failed: nonce mismatch'");
}

// The rows run in order on one connection, so the conversation a saslStart row opens is still
// there for the saslContinue rows at the end.
TEST_F(AuthCommands, SaslRequestFaults) {
  create_user("'alice', 'pwd': 'pencil', '$db': 'admin'");
  struct Case {
    Handler handler;
    std::string command;
    std::string raised;  // the Python error, or empty when the reply r is checked
    std::string reply_check;
  };
  // 'n,,n=alice,r=' is 13 bytes, so 4084 more make 4097, one too many, while 4083 make exactly
  // 4096 and pass. A list of ints is accepted as bytes, and its length is limited too. Of the last
  // rows, the one without a payload leaves the open conversation alone, the first b'garbage' uses
  // it up, and the second finds none.
  const Case cases[] = {
      {sasl_start_command, "{'saslStart': 1, 'mechanism': 'PLAIN', 'payload': b'x'}", "",
       "r['code'] == 18 and r['errmsg'] == 'unsupported SASL mechanism: PLAIN'"},
      {sasl_start_command, "{'saslStart': 1, 'payload': b'x'}", "",
       "r['errmsg'] == 'unsupported SASL mechanism: '"},
      {sasl_start_command, "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256'}", "",
       "r['code'] == 18 and r['errmsg'] == 'saslStart requires a payload; connect without "
       "credentials if authentication is not needed'"},
      {sasl_start_command, "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': 'n,,n=a'}",
       "TypeError: payload must be bytes, not str", ""},
      {sasl_start_command, "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': [110, 256]}",
       "ValueError: bytes must be in range(0, 256)", ""},
      // A malformed client-first-message is a failed login, not a server fault.
      {sasl_start_command, "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': b'y,,n=a'}",
       "", "r['code'] == 18 and r['errmsg'] == 'invalid gs2-header in client-first-message'"},
      {sasl_start_command,
       "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': b'n,,n=alice', '$db': 'admin'}",
       "", "r['code'] == 18 and r['errmsg'] == 'missing r= (nonce) in client-first-message'"},
      {sasl_start_command, "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': b'\\xff'}",
       "", "r['code'] == 18 and r['errmsg'] == 'invalid UTF-8 in client-first-message'"},
      // A payload no SCRAM message needs is refused before it is read, whatever its form.
      {sasl_start_command,
       "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': b'n,,n=alice,r=' + b'x' * 4084}",
       "",
       "r['code'] == 18 and r['errmsg'] == 'SASL payload of 4097 bytes is longer than the 4096 "
       "bytes allowed'"},
      {sasl_start_command,
       "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': [110] * 5000}", "",
       "r['code'] == 18 and r['errmsg'].startswith('SASL payload of 5000 bytes')"},
      {sasl_start_command,
       "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': b'n,,n=alice,r=' + b'x' * 4083}",
       "", "r['done'] is False"},
      {sasl_start_command,
       "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': list(b'n,,n=alice,r=x')}", "",
       "r['done'] is False and r['payload'].startswith(b'r=x')"},
      {sasl_continue_command, "{'saslContinue': 1}", "RuntimeError: saslContinue missing payload",
       ""},
      {sasl_continue_command, "{'saslContinue': 1, 'payload': b'garbage'}", "",
       "r['errmsg'] == 'SCRAM verification failed: missing c= in client-final-message'"},
      {sasl_continue_command, "{'saslContinue': 1, 'payload': b'garbage'}", "",
       "r['errmsg'] == 'no active SCRAM conversation'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.handler, c.command), c.raised) << c.command;
    // A row that expects a raised error leaves reply_check empty, since r is None then.
    if (!c.reply_check.empty()) EXPECT_PY(c.reply_check);
  }
  // None of the faulty messages, nor the exchanges begun along the way, may have logged anyone in.
  EXPECT_FALSE(conn_.state.user());
}

TEST_F(AuthCommands, UnreadableStoredCredentialsAndAuditFaultsAreRaised) {
  // A stored key is a 32-byte SHA-256 value, which is 44 base64 characters ending in one '='.
  // Stripping that leaves the 43 that the error names.
  create_user("'alice', 'pwd': 'pencil', '$db': 'admin'");
  testing::run(
      "entry = store['admin.alice']['credentials']['SCRAM-SHA-256']\n"
      "entry['storedKey'] = entry['storedKey'].rstrip('=')\n");
  set_payload("n,,n=alice,r=abc");
  const std::string start =
      "{'saslStart': 1, 'mechanism': 'SCRAM-SHA-256', 'payload': payload, '$db': 'admin'}";
  EXPECT_EQ(run(sasl_start_command, start),
            "RuntimeError: invalid storedKey base64: length 43 is not a multiple of 4");
  // Restores the padding first, so that the count is the only fault left. 2**32 is one more than
  // an unsigned 32-bit integer can hold.
  testing::run("entry['storedKey'] += '='\nentry['iterationCount'] = 2**32\n");
  // Compares just the exception type, the first 14 characters, because the rest of the text is
  // left open here.
  EXPECT_EQ(run(sasl_start_command, start).substr(0, 14), "OverflowError:");
  // The credentials are whole again, and the fault moves to the audit object: is_enabled() now
  // returns the int 1, where a real bool is required.
  testing::run("entry['iterationCount'] = 15000\naudit.is_enabled = lambda: 1\n");
  EXPECT_EQ(login("alice", "pencil"), "TypeError: 'int' object is not an instance of 'bool'");
  // The login itself went through before the audit failed.
  EXPECT_EQ(conn_.state.user(), "alice");
}

TEST_F(AuthCommands, UsersInfoNeverShowsCredentials) {
  // Three users in two databases, created in this order; the all-users replies list them in the
  // same order.
  create_user("'alice', 'pwd': 'pencil', '$db': 'd'");
  create_user("'bob', 'pwd': 'pencil', '$db': 'e'");
  create_user("'carol', '$db': 'd'");
  struct Case {
    std::string selector;
    std::string users;  // Python list of the expected user keys
  };
  // 1 and True mean the users of "$db", 0 and None mean all users. A plain name is looked up in
  // "$db", so 'bob', who lives in e, gives an empty list on d, while the {user, db} form finds
  // him. Without a db the document form falls back to "$db" as well.
  const Case cases[] = {
      {"1", "['d.alice', 'd.carol']"},
      {"True", "['d.alice', 'd.carol']"},
      {"0", "['d.alice', 'e.bob', 'd.carol']"},
      {"None", "['d.alice', 'e.bob', 'd.carol']"},
      {"'alice'", "['d.alice']"},
      {"'bob'", "[]"},
      {"{'user': 'bob', 'db': 'e'}", "['e.bob']"},
      {"{'user': 'carol'}", "['d.carol']"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run(users_info_command, "{'usersInfo': " + c.selector + ", '$db': 'd'}"), "");
    EXPECT_PY("[u['_id'] for u in r['users']] == " + c.users);
    EXPECT_PY("list(r) == ['users', 'ok'] and r['ok'] == 1.0");
    // carol has no password, yet she is listed with the mechanism too. For the empty list of 'bob'
    // the condition holds trivially.
    EXPECT_PY(
        "all('credentials' not in u and u['mechanisms'] == ['SCRAM-SHA-256'] for u in r['users'])");
  }
  // The credentials are missing from the replies only: building them must not remove anything from
  // the stored document.
  EXPECT_PY("'credentials' in store['d.alice']");
  // Where authorization is enforced, the all-users forms show only databases the caller may list.
  conn_.enforced = true;
  // The caller has rights on d alone, so bob of e drops out of the same request that listed him
  // above.
  conn_.state.set_roles({{"userAdmin", "d"}});
  ASSERT_EQ(run(users_info_command, "{'usersInfo': 0, '$db': 'd'}"), "");
  EXPECT_PY("[u['_id'] for u in r['users']] == ['d.alice', 'd.carol']");
  // A right on "*" covers each user's database, so all three come back.
  conn_.state.set_roles({{"userAdmin", "*"}});
  ASSERT_EQ(run(users_info_command, "{'usersInfo': None, '$db': 'd'}"), "");
  EXPECT_PY("len(r['users']) == 3");
}

// With enforcement on, a caller may hand out a role only on a database where its own roles allow
// that, whatever database the command itself is sent to.
TEST_F(AuthCommands, RolesBeyondTheUsersDatabaseNeedTheCallersOwnRights) {
  conn_.enforced = true;
  struct Case {
    std::vector<RoleGrant> caller;
    std::string roles;
    std::string refusal;  // empty: the user is created
  };
  const std::vector<RoleGrant> admin_of_d = {{"userAdmin", "d"}};
  // A bare role name means the role on "$db", which is why 'root' is refused "on database d".
  // userAdmin or dbOwner on a database lets the caller grant roles there, but not root: that takes
  // root on the same database or on admin. A grant on "*" is not covered by rights on d; it takes
  // rights on "*" or root on admin.
  const Case cases[] = {
      {admin_of_d, "[{'role': 'readWrite', 'db': 'd'}, 'dbOwner', 'userAdmin']", ""},
      {admin_of_d, "[{'role': 'read', 'db': 'e'}]",
       "not authorized to grant role read on database e"},
      {admin_of_d, "[{'role': 'read', 'db': '*'}]",
       "not authorized to grant role read on database *"},
      {admin_of_d, "['root']", "not authorized to grant role root on database d"},
      {admin_of_d, "[{'role': 'root', 'db': 'admin'}]",
       "not authorized to grant role root on database admin"},
      {{{"userAdmin", "d"}, {"userAdmin", "e"}}, "[{'role': 'read', 'db': 'e'}]", ""},
      {{{"dbOwner", "e"}, {"userAdmin", "d"}}, "[{'role': 'read', 'db': 'e'}]", ""},
      {{{"userAdmin", "*"}}, "[{'role': 'read', 'db': '*'}]", ""},
      {{{"userAdmin", "*"}}, "['root']", "not authorized to grant role root on database d"},
      {{{"root", "d"}}, "['root']", ""},
      {{{"root", "admin"}}, "[{'role': 'root', 'db': 'admin'}, {'role': 'read', 'db': '*'}]", ""},
  };
  // Each row creates a user of its own, so that no row fails as a duplicate. The first, u0, is
  // allowed and is used again after the loop.
  int n = 0;
  for (const Case& c : cases) {
    conn_.state.set_roles(c.caller);
    const std::string user = "u" + std::to_string(n++);
    ASSERT_EQ(run(create_user_command,
                  "{'createUser': '" + user + "', 'roles': " + c.roles + ", '$db': 'd'}"),
              "");
    if (c.refusal.empty()) {
      EXPECT_PY("r == {'ok': 1.0}");
    } else {
      EXPECT_PY("r == {'ok': 0, 'errmsg': '" + c.refusal +
                "', 'code': 13, 'codeName': 'Unauthorized'}");
      // The check comes before the write: a refused command leaves no user without roles behind.
      EXPECT_PY("'d." + user + "' not in store");
    }
  }
  // The same rule for grantRolesToUser and updateUser.
  conn_.state.set_roles(admin_of_d);
  ASSERT_EQ(run(grant_roles_to_user_command,
                "{'grantRolesToUser': 'u0', 'roles': [{'role': 'read', 'db': 'e'}], '$db': 'd'}"),
            "");
  EXPECT_PY("r['code'] == 13");
  ASSERT_EQ(run(update_user_command, "{'updateUser': 'u0', 'roles': ['root'], '$db': 'd'}"), "");
  EXPECT_PY("r['code'] == 13");
  // Both refused commands left the roles as the first row stored them, with bare names kept as
  // bare names.
  EXPECT_PY("store['d.u0']['roles'] == [{'role': 'readWrite', 'db': 'd'}, 'dbOwner', 'userAdmin']");
  // Without enforcement nothing is checked.
  conn_.enforced = false;
  // The same connection still has only userAdmin on d, and now even root can be granted.
  ASSERT_EQ(
      run(grant_roles_to_user_command, "{'grantRolesToUser': 'u0', 'roles': ['root'], '$db': 'd'}"),
      "");
  EXPECT_PY("r == {'ok': 1.0}");
}

TEST_F(AuthCommands, GrantRevokeUpdateAndDrop) {
  create_user("'alice', 'pwd': 'pencil', '$db': 'd', 'roles': ['read']");
  // One new role and one that alice already holds.
  const std::string grant =
      "{'grantRolesToUser': 'alice', 'roles': [{'role': 'readWrite', 'db': 'd'}, 'read'], '$db': "
      "'d'}";
  ASSERT_EQ(run(grant_roles_to_user_command, grant), "");
  // The second run must change nothing: a role already present is not added again, and the new one
  // stays at the end of the list.
  ASSERT_EQ(run(grant_roles_to_user_command, grant), "");
  EXPECT_PY("store['d.alice']['roles'] == ['read', {'role': 'readWrite', 'db': 'd'}]");
  // 'dbOwner' was never granted, and revoking it is ignored instead of failing the command.
  ASSERT_EQ(run(revoke_roles_from_user_command,
                "{'revokeRolesFromUser': 'alice', 'roles': ['read', 'dbOwner'], '$db': 'd'}"),
            "");
  EXPECT_PY("store['d.alice']['roles'] == [{'role': 'readWrite', 'db': 'd'}]");
  // The change must reach the users table as well as the dict, as at creation.
  PyRef row = PyRef::steal(sync_kv_get_body(conn_.client.get(), "table:__users", "d.alice"));
  set_global("row", row.get());
  EXPECT_PY("bson.decode(base64.b64decode(row))['roles'] == [{'role': 'readWrite', 'db': 'd'}]");

  // A missing roles field raises a Python error, while one of the wrong type, as in the str case
  // below, is answered with a reply of code 14.
  EXPECT_EQ(run(grant_roles_to_user_command, "{'grantRolesToUser': 'alice', '$db': 'd'}"),
            "RuntimeError: grantRolesToUser requires 'roles' array");
  EXPECT_EQ(run(revoke_roles_from_user_command, "{'revokeRolesFromUser': 'alice', '$db': 'd'}"),
            "RuntimeError: revokeRolesFromUser requires 'roles' array");
  ASSERT_EQ(run(grant_roles_to_user_command,
                "{'grantRolesToUser': 'alice', 'roles': 'read', '$db': 'd'}"),
            "");
  EXPECT_PY("r['code'] == 14 and r['errmsg'] == '\"roles\" must be an array, not str'");
  // All four commands answer an unknown user with the same reply, even with an empty roles list or
  // with nothing to update.
  const std::pair<Handler, const char*> missing[] = {
      {grant_roles_to_user_command, "{'grantRolesToUser': 'zed', 'roles': [], '$db': 'd'}"},
      {revoke_roles_from_user_command, "{'revokeRolesFromUser': 'zed', 'roles': [], '$db': 'd'}"},
      {update_user_command, "{'updateUser': 'zed', '$db': 'd'}"},
      {drop_user_command, "{'dropUser': 'zed', '$db': 'd'}"},
  };
  for (const auto& [handler, command] : missing) {
    ASSERT_EQ(run(handler, command), "") << command;
    EXPECT_PY(
        "r == {'ok': 0, 'errmsg': 'User \"zed@d\" not found', 'code': 1, "
        "'codeName': 'InternalError'}");
  }

  // A new password: the old one stops working, the new one logs in.
  ASSERT_EQ(
      run(update_user_command,
          "{'updateUser': 'alice', 'pwd': 'crayon', 'mechanisms': ['SCRAM-SHA-256'], '$db': 'd'}"),
      "");
  EXPECT_PY("r == {'ok': 1.0}");
  // The exchange runs on d, where this alice is stored; the default of login() would look for her
  // in admin.
  ASSERT_EQ(login("alice", "pencil", "d"), "");
  EXPECT_PY("r['code'] == 18");
  ASSERT_EQ(login("alice", "crayon", "d"), "");
  EXPECT_PY("r['done'] is True");

  ASSERT_EQ(run(drop_user_command, "{'dropUser': 'alice', '$db': 'd'}"), "");
  EXPECT_PY("r == {'ok': 1.0} and store == {}");
  // A row that is gone reads as None, not as an error, so this checks that the drop reached the
  // table too.
  row = PyRef::steal(sync_kv_get_body(conn_.client.get(), "table:__users", "d.alice"));
  EXPECT_EQ(row.get(), Py_None);
}

// A role item that is not a role name or a document of exactly a string role and a string db
// would be stored as given and read back as something else (a {"$symbol": "admin"} db as "admin"
// once stored as text): every command that takes roles refuses it, and nothing changes.
TEST_F(AuthCommands, RoleItemsMustBeTwoStrings) {
  // Gives the update, grant and revoke commands an existing user, so they cannot fail for want of
  // one.
  create_user("'alice', 'pwd': 'pencil', '$db': 'd', 'roles': ['read']");
  // The text of the whole store, which would also show a change in the order or the type of a
  // role.
  testing::run("before = repr(store)\n");
  // One bad item spoils the list: in ['read', 5] the valid name must not be applied. A document
  // without a db is refused although a bare name may leave it out, and so is one with an extra
  // field. The last entry is a single document in place of an array.
  const char* items[] = {
      "[{'role': 'root', 'db': {'$symbol': 'admin'}}]",
      "[{'role': {'$symbol': 'root'}, 'db': 'admin'}]",
      "['read', 5]",
      "[{'role': 'read'}]",
      "[{'role': 'read', 'db': 'd', 'extra': 1}]",
      "[None]",
      "{'role': 'read', 'db': 'd'}",
  };
  // Each command is left open after 'roles': and the loop appends the items and the closing brace.
  // bob does not exist, so a createUser that slipped through would show up in the store.
  const std::pair<Handler, std::string> commands[] = {
      {create_user_command, "{'createUser': 'bob', 'pwd': 'x', '$db': 'd', 'roles': "},
      {update_user_command, "{'updateUser': 'alice', '$db': 'd', 'roles': "},
      {grant_roles_to_user_command, "{'grantRolesToUser': 'alice', '$db': 'd', 'roles': "},
      {revoke_roles_from_user_command, "{'revokeRolesFromUser': 'alice', '$db': 'd', 'roles': "},
  };
  for (bool enforced : {false, true}) {
    conn_.enforced = enforced;
    // root on admin may grant any role, so with enforcement on, the refusal must come from the
    // shape of the items and not from missing rights.
    conn_.state.set_roles({{"root", "admin"}});
    for (const auto& [handler, start] : commands) {
      for (const char* roles : items) {
        ASSERT_EQ(run(handler, start + roles + "}"), "") << start << roles;
        EXPECT_PY("r['ok'] == 0 and r['code'] == 14 and r['codeName'] == 'TypeMismatch'");
      }
    }
  }
  // Two settings, four commands and seven lists make 56 refused runs, none of which may leave a
  // trace.
  EXPECT_PY("repr(store) == before");
}

// A login changes the connection only once all it needs is read: a user whose roles cannot be
// read leaves the connection logged in as it was.
TEST_F(AuthCommands, ALoginThatFailsReadingTheRolesChangesNothing) {
  create_user("'alice', 'pwd': 'pencil', '$db': 'admin', 'roles': ['read']");
  create_user("'mallory', 'pwd': 'pencil', '$db': 'admin'");
  ASSERT_EQ(login("alice", "pencil"), "");
  // Written straight into the store, since the commands refuse such an item. Unlike the junk items
  // that a login skips, a role whose db is not a string raises an error.
  testing::run("store['admin.mallory']['roles'] = [{'role': 'root', 'db': 5}]\n");
  // The password is right, so the exchange gets as far as reading the roles and fails there.
  EXPECT_EQ(login("mallory", "pencil").substr(0, 10), "TypeError:");
  EXPECT_EQ(conn_.state.user(), "alice");
  // The roles are still those of alice: no part of mallory's login may have been taken over.
  EXPECT_EQ(conn_.state.roles(), (std::vector<RoleGrant>{{"read", "admin"}}));
}

// A logged-in connection sees the user store as it is at each command: new roles, or no login
// once the user is gone or made again under the same name.
TEST_F(AuthCommands, ALoginFollowsItsUserDocument) {
  create_user("'alice', 'pwd': 'pencil', '$db': 'd', 'roles': ['readWrite']");
  ASSERT_EQ(login("alice", "pencil", "d"), "");
  // refresh_login reads the user's stored document again. Without a change in the store it must
  // leave the login and its roles as they are.
  ASSERT_TRUE(refresh_login(conn_));
  EXPECT_EQ(conn_.state.roles(), (std::vector<RoleGrant>{{"readWrite", "d"}}));

  ASSERT_EQ(run(revoke_roles_from_user_command,
                "{'revokeRolesFromUser': 'alice', 'roles': ['readWrite'], '$db': 'd'}"),
            "");
  ASSERT_TRUE(refresh_login(conn_));
  EXPECT_EQ(conn_.state.user(), "alice");
  // Losing the last role does not end the login: the user stays, with an empty role list.
  EXPECT_TRUE(conn_.state.roles().empty());
  ASSERT_EQ(run(update_user_command, "{'updateUser': 'alice', 'roles': ['read'], '$db': 'd'}"), "");
  ASSERT_TRUE(refresh_login(conn_));
  EXPECT_EQ(conn_.state.roles(), (std::vector<RoleGrant>{{"read", "d"}}));

  // Dropped and made again with the same name and roles: another user, whom this login is not.
  ASSERT_EQ(run(drop_user_command, "{'dropUser': 'alice', '$db': 'd'}"), "");
  // Name, password, database and roles are all as before, so none of these can tell the new user
  // from the old one.
  create_user("'alice', 'pwd': 'pencil', '$db': 'd', 'roles': ['read']");
  ASSERT_TRUE(refresh_login(conn_));
  // The login is ended altogether, so the user goes as well as the roles.
  EXPECT_FALSE(conn_.state.user());
  EXPECT_TRUE(conn_.state.roles().empty());

  // A login made by hand (no stored user behind it) is left as it is.
  conn_.state.set_user("hand");
  // The store has no document for "hand", which must not be taken for a dropped user.
  conn_.state.set_roles({{"read", "d"}});
  ASSERT_TRUE(refresh_login(conn_));
  EXPECT_EQ(conn_.state.user(), "hand");
}

TEST_F(AuthCommands, TheStoreLockIsLeftWhateverTheBodyDoes) {
  EXPECT_EQ(run(create_user_command, "{'createUser': 'bob', 'pwd': 5}"),
            "TypeError: 'int' object is not an instance of 'str'");
  // The lock is left although the command raised, and its exit is called with three None values
  // instead of the details of the exception.
  EXPECT_PY("lock.calls == ['enter', ('exit', None, None, None)]");
  // From now on leaving the lock raises, after the exit has been recorded.
  testing::run("lock.fail_exit = True\n");
  EXPECT_EQ(run(create_user_command, "{'createUser': 'bob', 'pwd': 'x'}"), "OSError: exit failed");
  // Without a "$db" the user belongs to test. The store keeps the new user although the caller
  // gets an error.
  EXPECT_PY("'test.bob' in store");  // the body ran; the lock's error is the command's
}

// The built-in roles are listed only on request, and the rows show which forms of the command
// count as one.
TEST_F(AuthCommands, RolesInfo) {
  struct Case {
    std::string command;
    bool listed;
  };
  // The list appears when rolesInfo is 1 or True with a true showBuiltinRoles beside it, or a
  // document that holds a true showBuiltinRoles itself. A role name, the number 2 or a missing
  // rolesInfo gives an empty list even with the flag set.
  const Case cases[] = {
      {"{'rolesInfo': 1}", false},
      {"{'rolesInfo': 1, 'showBuiltinRoles': True}", true},
      {"{'rolesInfo': True, 'showBuiltinRoles': 1}", true},
      {"{'rolesInfo': {'showBuiltinRoles': True}}", true},
      {"{'rolesInfo': {'showBuiltinRoles': 0}}", false},
      {"{'rolesInfo': 'read', 'showBuiltinRoles': True}", false},
      {"{'rolesInfo': 2, 'showBuiltinRoles': True}", false},
      {"{'showBuiltinRoles': True}", false},
  };
  for (const Case& c : cases) {
    PyRef cmd = eval(c.command);
    // This handler takes no connection, so it does not fit run(), and the test has to store the
    // reply in r itself.
    PyRef reply = PyRef::steal(roles_info_command(cmd.get()));
    ASSERT_TRUE(reply) << testing::take_error();
    set_global("r", reply.get());
    if (c.listed) {
      EXPECT_PY(
          "[x['role'] for x in r['roles']] == ['read', 'readWrite', 'dbAdmin', 'dbOwner', 'root']");
      EXPECT_PY(
          "r['roles'][0] == {'role': 'read', 'db': 'admin', 'isBuiltin': True, 'roles': [], "
          "'inheritedRoles': []}");
    } else {
      // An unlisted form is still a successful reply, with no roles in it.
      EXPECT_PY("r == {'roles': [], 'ok': 1.0}");
    }
  }
}

}  // namespace
}  // namespace nimbat::py
