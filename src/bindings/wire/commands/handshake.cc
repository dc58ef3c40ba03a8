// Handshake commands: what a driver asks before and around real work. hello (also ismaster and
// isMaster) describes the server as one writable primary with fixed limits and negotiates the
// connection's compressor; ping; buildInfo and hostInfo report build and host facts; whatsmyuri
// echoes the peer; logout drops the connection's login.
//
// hello carries no topologyVersion: this server never streams hello replies, and a driver that
// sees one would wait on a streaming hello instead of polling.
#include <cctype>
#include <string>
#include <vector>

#include "bindings/cached.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/codec/compression.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/host_facts.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {
namespace {

using wire::LOGICAL_SESSION_TIMEOUT_MINUTES;
using wire::MAX_BSON_OBJECT_SIZE;
using wire::MAX_WIRE_VERSION;
using wire::MAX_WRITE_BATCH_SIZE;
using wire::SERVER_VERSION;

// Matching is exact and case-sensitive. Names reach this function only after is_supported has
// accepted them, so COMPRESSOR_NOOP comes back only for a name that supported_compressor_names
// lists and this chain lacks; a new compressor has to be added to both.
int32_t compressor_id_of(std::string_view name) {
  if (name == "snappy") return wire::COMPRESSOR_SNAPPY;
  if (name == "zlib") return wire::COMPRESSOR_ZLIB;
  if (name == "zstd") return wire::COMPRESSOR_ZSTD;
  return wire::COMPRESSOR_NOOP;
}

bool is_supported(std::string_view name) {
  for (std::string_view supported : wire::supported_compressor_names()) {
    if (name == supported) return true;
  }
  return false;
}

// The client's `compression` names that the server supports, in the client's order, duplicates
// kept. Absent or not a list: none. A name that is not a str is a TypeError.
Fallible<std::vector<std::string>> negotiated_compressors(PyObject* command) {
  // With zlib and zstd supported, a request of ["zstd", "other", "zlib", "zstd"] gives zstd, zlib,
  // zstd. An empty result is no error: hello then answers without a compression field and leaves
  // the connection as it was.
  std::vector<std::string> names;
  PyObject* requested = PyDict_GetItemString(command, "compression");
  if (requested == nullptr || !PyList_Check(requested)) return names;
  // PyDict_GetItemString lends its reference, so the list is wrapped with borrow and not taken
  // over as an owned one.
  PyRef list = PyRef::borrow(requested);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list.get(), i));
    // The view points at text the item owns, so it is valid only while the item lives;
    // emplace_back copies the text into the result before the next pass.
    const std::string_view name = NB_TRY(to_str(item.get()));
    if (is_supported(name)) names.emplace_back(name);
  }
  return names;
}

// The first negotiated compressor becomes the connection's, unless it already has one.
FallibleVoid adopt_compressor(PyObject* ctx, const std::vector<std::string>& negotiated) {
  if (negotiated.empty()) return {};
  bool unset = false;
  {
    // The shared borrow covers just this read. It ends with the block, before the new int is made
    // and the setter is called.
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    if (!borrow) return error_set();
    // None alone means that nothing was chosen yet; an integer id, whatever its value, counts as a
    // choice and is kept.
    unset = context_data(ctx).compressor_id.get() == Py_None;
  }
  if (!unset) return {};
  // The client's order decides: zstd, zlib adopts zstd. If a later hello on the same connection
  // lists only zlib, zstd stays the connection's id, although that reply's compression field names
  // zlib.
  PyRef id = NB_TRY(checked(new_int(compressor_id_of(negotiated.front()))));
  return set_context_compressor_id(ctx, id.get());
}

Fallible<PyRef> text_list(const std::vector<std::string>& texts) {
  PyRef list = NB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = new_str(texts[i]);
    // Slots not filled yet are still null here; a list may be released in that state, so an early
    // return needs no extra cleanup.
    if (text == nullptr) return error_set();
    // PyList_SET_ITEM takes over the reference to the new string, so it must not be released here
    // as well.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

// The SASL mechanisms offered for the user `saslSupportedMechs` names: SCRAM-SHA-256, the one
// mechanism a login can use, whatever the name. The answer is the same for every name, so hello
// never tells whether a user exists.
Fallible<PyRef> sasl_mechanisms() { return text_list({"SCRAM-SHA-256"}); }

std::string lower(std::string text) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Negotiation runs first, so a compression entry that is not a str fails the command before the
// connection's compressor is touched.
PyObject* handle_hello(PyObject* ctx, PyObject* command, PyObject*) {
  const std::vector<std::string> negotiated = NB_TRY_PY(negotiated_compressors(command));
  NB_TRY_PY(adopt_compressor(ctx, negotiated));
  PyRef local_time = NB_TRY_PY(utc_now());
  int64_t connection_id = 0;
  {
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    if (!borrow) return nullptr;
    connection_id = context_data(ctx).connection_id;
  }
  const bool hello_ok = NB_TRY_PY(get_bool_or_default(command, "helloOk", false));

  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  PyObject* r = reply.get();
  // put takes over the reference it is handed, hence release() on values held in a PyRef. The
  // chain stops at the first failure, and the half-built reply is freed when its PyRef goes out of
  // scope.
  if (!put(r, "ismaster", new_bool(true)) || !put(r, "isWritablePrimary", new_bool(true)) ||
      !put(r, "maxBsonObjectSize", new_int(MAX_BSON_OBJECT_SIZE)) ||
      !put(r, "maxMessageSizeBytes", new_int(wire::MAX_MESSAGE_SIZE)) ||
      !put(r, "maxWriteBatchSize", new_int(MAX_WRITE_BATCH_SIZE)) ||
      !put(r, "localTime", local_time.release()) ||
      !put(r, "logicalSessionTimeoutMinutes", new_int(LOGICAL_SESSION_TIMEOUT_MINUTES)) ||
      !put(r, "connectionId", new_int(connection_id)) || !put(r, "minWireVersion", new_int(0)) ||
      !put(r, "maxWireVersion", new_int(MAX_WIRE_VERSION)) ||
      !put(r, "readOnly", new_bool(false)) || !put(r, "ok", new_float(1.0))) {
    return nullptr;
  }
  // The whole negotiated list is reported, not just the adopted compressor, and the field is left
  // out when there is no common one.
  if (!negotiated.empty() && !put(r, "compression", NB_TRY_PY(text_list(negotiated)).release())) {
    return nullptr;
  }
  if (hello_ok && !put(r, "helloOk", new_bool(true))) return nullptr;
  // Only the presence of the key counts; its value is never read.
  if (PyDict_GetItemString(command, "saslSupportedMechs") != nullptr) {
    if (!put(r, "saslSupportedMechs", NB_TRY_PY(sasl_mechanisms()).release())) return nullptr;
  }
  return reply.release();
}

PyObject* handle_ping(PyObject*, PyObject*, PyObject*) { return ok_reply(); }

PyObject* handle_build_info(PyObject* ctx, PyObject*, PyObject*) {
  const auto imports = NB_TRY_PY(context_cached_imports(ctx));
  const HostFacts& host = host_facts();
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  // This array is written out by hand, apart from SERVER_VERSION, so a version change has to visit
  // both.
  PyRef version_array = NB_TRY_PY(checked(Py_BuildValue("[iiii]", 7, 0, 0, 0)));
  PyRef modules = NB_TRY_PY(text_list({"embedded", "tarn"}));
  PyRef openssl = NB_TRY_PY(checked(PyDict_New()));
  if (!put(openssl.get(), "running", new_str("disabled"))) return nullptr;
  PyRef build_env = NB_TRY_PY(checked(PyDict_New()));
  PyObject* env = build_env.get();
  // The compiler fields are present but blank. target_os is lowered, so a system of "Linux" is
  // reported as "linux" here, while hostInfo gives it unchanged as its os type.
  if (!put(env, "cc", new_str("")) || !put(env, "cxx", new_str("")) ||
      !put(env, "ccflags", new_str("")) || !put(env, "cxxflags", new_str("")) ||
      !put(env, "target_arch", new_str(host.machine)) ||
      !put(env, "target_os", new_str(lower(host.system)))) {
    return nullptr;
  }
  PyObject* r = reply.get();
  // git_version belongs to the cached imports, so put gets a new reference and the cache keeps its
  // own.
  if (!put(r, "version", new_str(SERVER_VERSION)) ||
      !put(r, "gitVersion", imports->git_version.new_ref()) ||
      !put(r, "sysInfo", new_str(host.system + " " + host.release + " " + host.machine)) ||
      !put(r, "versionArray", version_array.release()) || !put(r, "bits", new_int(64)) ||
      !put(r, "modules", modules.release()) || !put(r, "allocator", new_str("system")) ||
      !put(r, "javascriptEngine", new_str("none")) || !put(r, "openssl", openssl.release()) ||
      !put(r, "buildEnvironment", build_env.release()) || !put(r, "ok", new_float(1.0))) {
    return nullptr;
  }
  return reply.release();
}

// The three subdocuments are completed before the reply takes them over; until then each is owned
// by its PyRef, so any early return frees it.
PyObject* handle_host_info(PyObject*, PyObject*, PyObject*) {
  const HostFacts& host = host_facts();
  PyRef now = NB_TRY_PY(utc_now());
  PyRef system = NB_TRY_PY(checked(PyDict_New()));
  PyObject* s = system.get();
  if (!put(s, "currentTime", now.release()) || !put(s, "hostname", new_str(host.node)) ||
      !put(s, "cpuAddrSize", new_int(64)) || !put(s, "cpuArch", new_str(host.machine)) ||
      !put(s, "numCores", new_int(host.num_cores)) ||
      !put(s, "memSizeMB", new_int(host.mem_size_mb))) {
    return nullptr;
  }
  PyRef os = NB_TRY_PY(checked(PyDict_New()));
  if (!put(os.get(), "type", new_str(host.system)) ||
      !put(os.get(), "name", new_str(host.platform)) ||
      !put(os.get(), "version", new_str(host.release))) {
    return nullptr;
  }
  PyRef extra = NB_TRY_PY(checked(PyDict_New()));
  if (!put(extra.get(), "pageSize", new_int(host.page_size))) return nullptr;
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "system", system.release()) || !put(reply.get(), "os", os.release()) ||
      !put(reply.get(), "extra", extra.release()) || !put(reply.get(), "ok", new_float(1.0))) {
    return nullptr;
  }
  return reply.release();
}

PyObject* handle_whatsmyuri(PyObject* ctx, PyObject*, PyObject*) {
  PyRef address;
  {
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    if (!borrow) return nullptr;
    // The address is kept in a PyRef beyond the borrow because the sequence and str calls below
    // can run Python code, which then happens with the borrow already ended.
    address = context_data(ctx).address;
  }
  // Item 0 is the host, passed through str(), and item 1 the port, which must convert to an
  // integer. ("localhost", 50812) answers "localhost:50812"; further items are ignored.
  PyRef host_item = NB_TRY_PY(checked(PySequence_GetItem(address.get(), 0)));
  PyRef host_text = NB_TRY_PY(checked(PyObject_Str(host_item.get())));
  const std::string_view host = NB_TRY_PY(to_str(host_text.get()));
  PyRef port_item = NB_TRY_PY(checked(PySequence_GetItem(address.get(), 1)));
  const int64_t port = NB_TRY_PY(to_i64(port_item.get()));
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "you", new_str(std::string(host) + ":" + std::to_string(port))) ||
      !put(reply.get(), "ok", new_float(1.0))) {
    return nullptr;
  }
  return reply.release();
}

PyObject* handle_logout(PyObject* ctx, PyObject*, PyObject*) {
  // Both names are copied before the login is cleared, as the audit entry below needs them.
  // Without a login they are empty, and the logout still succeeds and is still audited.
  const std::string user = context_authenticated_user(ctx).value_or("");
  const std::string db = context_authenticated_db(ctx).value_or("");
  clear_context_login(ctx);

  ContextAuthConnection connection(ctx);
  PyRef audit = PyRef::borrow(NB_TRY_PY(connection.audit_object()));
  PyRef enabled = NB_TRY_PY(checked(audit_is_enabled(audit.get())));
  // The answer has to be a real bool; other truthy or falsy objects raise an error. The login is
  // already gone by then, so a failure from here on does not restore it.
  if (!PyBool_Check(enabled.get())) {
    not_instance_error(enabled.get(), "bool");
    return nullptr;
  }
  if (enabled.get() == Py_True) {
    const std::string remote = connection.remote_address();
    // The result is held only to detect failure: an audit call that raises makes the command fail
    // instead of answering ok.
    PyRef logged = NB_TRY_PY(checked(audit_log_auth_event(audit.get(), "logout", user.c_str(),
                                                          db.c_str(), remote.c_str(), true, "")));
  }
  return ok_reply();
}

}  // namespace nimbat::py
