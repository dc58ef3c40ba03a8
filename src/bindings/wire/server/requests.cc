#include "bindings/wire/server/requests.h"

#include <string>
#include <string_view>

#include "bindings/values/convert.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/python_codec.h"
#include "bindings/wire/codec/compression.h"
#include "bindings/wire/codec/message.h"
#include "bindings/wire/commands/registry.h"
#include "bindings/wire/dispatch/native_dispatch.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/registries.h"
#include "bson/raw.h"

namespace nimbat::py {
namespace {

using Reply = std::optional<std::vector<uint8_t>>;

// The next requestID of the connection (its low 32 bits), without taking it.
int32_t next_reply_id(int64_t counter) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(counter)));
}

// The next requestID of the connection, taken.
int32_t take_reply_id(int64_t& counter) { return next_reply_id(counter++); }

// An error reply as OP_MSG (uncompressed) under `reply_id`.
Reply error_msg_as(int32_t reply_id, int32_t response_to, wire::CodeName code,
                   std::string_view message) {
  const std::vector<uint8_t> doc = error_reply_bson(code, message);
  auto out = wire::encode_op_msg(reply_id, response_to, doc, false);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// An error reply as OP_MSG (uncompressed).
Reply error_msg(int64_t& counter, int32_t response_to, wire::CodeName code,
                std::string_view message) {
  return error_msg_as(take_reply_id(counter), response_to, code, message);
}

// An error reply as OP_REPLY (responseFlags 0, like every command reply in that format) under
// `reply_id`.
Reply error_op_reply_as(int32_t reply_id, int32_t response_to, std::string_view message,
                        wire::CodeName code = wire::code::INTERNAL_ERROR) {
  const std::vector<uint8_t> doc = error_reply_bson(code, message);
  const wire::Bytes docs[] = {doc};
  auto out = wire::encode_op_reply(reply_id, response_to, docs, 0, 0, 0);
  if (!out) return std::nullopt;
  return std::move(*out);
}

Reply error_op_reply(int64_t& counter, int32_t response_to, std::string_view message,
                     wire::CodeName code = wire::code::INTERNAL_ERROR) {
  return error_op_reply_as(take_reply_id(counter), response_to, message, code);
}

// A reply the server advertises it never sends (maxMessageSizeBytes): a driver reading its
// header would drop the connection. Cursor batches are cut well below it, so only a command that
// builds one huge reply document gets here; it is answered with BSONObjectTooLarge instead.
std::string reply_too_large_text(size_t size) {
  return "the reply would take " + std::to_string(size) +
         " bytes, more than maxMessageSizeBytes (" + std::to_string(wire::MAX_MESSAGE_SIZE) + ")";
}

// Under the GIL: the text of the pending exception (str(), else its type's name), cleared.
std::string take_error_text() {
  PyRef exc = take_pending_exception();
  if (!exc) return "internal error";
  std::string text;
  PyRef str = PyRef::steal(PyObject_Str(exc.get()));
  if (str) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(str.get(), &size)) {
      text.assign(utf8, static_cast<size_t>(size));
    }
  }
  PyErr_Clear();
  if (text.empty()) text = _PyType_Name(Py_TYPE(exc.get()));
  return text;
}

// Under the GIL: the context's compressor id, nullopt for none.
Fallible<std::optional<int32_t>> compressor_of(PyObject* ctx) {
  PyRef id = NB_TRY(context_service(ctx, &ContextData::compressor_id));
  if (!id || id.get() == Py_None) return std::optional<int32_t>();
  return std::optional(NB_TRY(to_i32(id.get())));
}

// Whether the connection must log in before it may run more than the handshake and login.
// Needs no GIL.
bool awaiting_login(const ServerState& shared, PyObject* ctx) {
  return shared.auth_required && ctx != nullptr && !logged_in(ctx);
}

// The command name of a raw body: its first key, or the empty text (the gate's reading of a body
// that names nothing).
std::string_view raw_command_name(wire::Bytes body) {
  auto doc = bson::RawDocument::parse(body);
  if (!doc) return {};
  auto it = doc->iter();
  auto first = it.next();
  if (!first || !*first) return {};
  return (*first)->key;
}

Reply handle_op_msg(ServerState& shared, PyObject* ctx, int64_t& counter, wire::Bytes message,
                    int32_t request_id) {
  auto msg = wire::decode_op_msg(message);
  if (!msg && msg.error().kind == wire::WireError::Kind::DUPLICATE_FIELD) {
    // Well framed, so the request is known and gets its own answer: which of the field's two
    // values the command would mean is not, so it does not run.
    const uint32_t flags = wire::load_u32(message.data() + wire::HEADER_SIZE);
    if (flags & wire::FLAG_MORE_TO_COME) return std::nullopt;
    return error_msg(counter, request_id, wire::code::BAD_VALUE, msg.error().message);
  }
  if (!msg)
    return error_msg(counter, request_id, wire::code::INTERNAL_ERROR, "OP_MSG decode error");
  const bool more_to_come = (msg->flag_bits & wire::FLAG_MORE_TO_COME) != 0;
  auto failed = [&](std::string_view text) -> Reply {
    if (more_to_come) return std::nullopt;
    return error_msg(counter, request_id, wire::code::INTERNAL_ERROR, text);
  };

  // Before login only the handshake and login commands are read any further.
  const bool anonymous = awaiting_login(shared, ctx);
  if (anonymous &&
      !wire::has_flag(find_command(raw_command_name(msg->body.value_or(wire::Bytes()))),
                      wire::OPEN)) {
    if (more_to_come) return std::nullopt;
    return error_msg(counter, request_id, wire::code::UNAUTHORIZED,
                     "command requires authentication");
  }

  std::vector<uint8_t> reply;
  std::optional<int32_t> compressor;
  if (!anonymous) {
    if (std::optional<std::vector<uint8_t>> answered = native_command_reply(ctx, *msg)) {
      if (more_to_come) return std::nullopt;
      auto encoded = wire::encode_op_msg(take_reply_id(counter), request_id, *answered, false);
      if (!encoded) return failed(encoded.error().message);
      reply = std::move(*encoded);
      const int32_t negotiated = context_data(ctx).compressor.load();
      if (negotiated >= 0) compressor = negotiated;
    }
  }
  if (reply.empty()) {
    WorkerGil gil;
    if (!gil.ok()) return std::nullopt;
    if (ctx == nullptr) return failed("the connection has no context");
    if (!refresh_context_login(ctx)) return failed(take_error_text());
    auto body = msg_body_to_python(*msg);
    if (!body) return failed(take_error_text());
    wire::OpMsg no_sequences;
    auto sequences = msg_sequences_to_python(anonymous ? no_sequences : *msg);
    if (!sequences) return failed(take_error_text());
    if (!PyDict_Check(body->get())) return failed("OP_MSG has no body document");
    // The reply is encoded below as soon as the command returns: its documents may stay BSON.
    RawReplies raw_replies;
    auto result = dispatch_command(ctx, shared.dispatch_setup(), body->get(), sequences->get());
    if (!result) return failed(take_error_text());
    if (more_to_come) return std::nullopt;
    if (!PyDict_Check(result->get())) return failed("command reply is not a document");
    const int32_t reply_id = take_reply_id(counter);
    auto encoded = encode_msg_from_python(reply_id, request_id, result->get(), false,
                                          raw_replies.document_bytes());
    if (!encoded) return failed(take_error_text());
    if (encoded->size() > wire::MAX_MESSAGE_SIZE) {
      return error_msg_as(reply_id, request_id, wire::code::BSON_OBJECT_TOO_LARGE,
                          reply_too_large_text(encoded->size()));
    }
    auto negotiated = compressor_of(ctx);
    if (!negotiated) return failed(take_error_text());
    reply = std::move(*encoded);
    compressor = *negotiated;
  }
  if (!compressor) return reply;
  auto packed = wire::encode_op_compressed(reply, *compressor);
  if (!packed) return failed(packed.error().message);
  return std::move(*packed);
}

// The legacy handshake as a hello command: {hello: 1, helloOk: true, $db: "admin"}. The fields
// the handshake negotiates with (the client's compressors, the user whose mechanisms it asks for,
// its metadata) are kept: without them a driver that opens with the legacy form would never agree
// on compression and would pick its login mechanism blind.
Fallible<PyRef> legacy_hello_command(PyObject* query) {
  PyRef command = NB_TRY(checked(PyDict_New()));
  PyRef one = NB_TRY(checked(PyLong_FromLong(1)));
  PyRef admin = NB_TRY(checked(new_str("admin")));
  if (PyDict_SetItemString(command.get(), "hello", one.get()) < 0 ||
      PyDict_SetItemString(command.get(), "helloOk", Py_True) < 0 ||
      PyDict_SetItemString(command.get(), "$db", admin.get()) < 0) {
    return error_set();
  }
  for (const char* key : {"compression", "saslSupportedMechs", "client", "loadBalanced"}) {
    PyObject* value = PyDict_GetItemString(query, key);
    if (value != nullptr && PyDict_SetItemString(command.get(), key, value) < 0) {
      return error_set();
    }
  }
  return command;
}

// A legacy command names its database in the namespace it is sent to ("<db>.$cmd"): that is its
// "$db", whatever the document says. A namespace without a database leaves the document as it is.
FallibleVoid set_database_of_namespace(PyObject* command, std::string_view full_collection_name) {
  const std::string_view db = full_collection_name.substr(0, full_collection_name.find('.'));
  if (db.empty() || db.size() == full_collection_name.size()) return {};
  PyRef name = NB_TRY(checked(new_str(db)));
  if (PyDict_SetItemString(command, "$db", name.get()) < 0) return error_set();
  return {};
}

bool is_legacy_handshake(PyObject* query) {
  for (const char* key : {"isMaster", "ismaster", "hello"}) {
    PyObject* value = PyDict_GetItemString(query, key);
    if (value != nullptr && value != Py_None) return true;
  }
  return false;
}

Reply handle_op_query(ServerState& shared, PyObject* ctx, int64_t& counter, wire::Bytes message,
                      int32_t request_id) {
  auto query = wire::decode_op_query(message);
  if (!query) return error_op_reply(counter, request_id, "OP_QUERY decode error");
  auto failed = [&](std::string_view text) { return error_op_reply(counter, request_id, text); };

  std::vector<uint8_t> reply;
  {
    WorkerGil gil;
    if (!gil.ok()) return std::nullopt;
    if (ctx == nullptr) return failed("the connection has no context");
    if (!refresh_context_login(ctx)) return failed(take_error_text());
    auto doc = document_to_python(query->query);
    if (!doc) return failed(take_error_text());
    PyRef command;
    if (is_legacy_handshake(doc->get())) {
      auto hello = legacy_hello_command(doc->get());
      if (!hello) return failed(take_error_text());
      command = std::move(*hello);
    } else {
      if (!set_database_of_namespace(doc->get(), query->full_collection_name)) {
        return failed(take_error_text());
      }
      command = *doc;
    }
    RawReplies raw_replies;
    auto result = dispatch_command(ctx, shared.dispatch_setup(), command.get(), nullptr);
    if (!result) return failed(take_error_text());
    if (!PyDict_Check(result->get())) return failed("command reply is not a document");
    std::vector<uint8_t> document;
    if (!append_document(result->get(), document)) return failed(take_error_text());
    const wire::Bytes docs[] = {document};
    const int32_t reply_id = take_reply_id(counter);
    auto encoded = wire::encode_op_reply(reply_id, request_id, docs, 0, 0, 0);
    if (!encoded) return failed(encoded.error().message);
    if (encoded->size() > wire::MAX_MESSAGE_SIZE) {
      return error_op_reply_as(reply_id, request_id, reply_too_large_text(encoded->size()),
                               wire::code::BSON_OBJECT_TOO_LARGE);
    }
    reply = std::move(*encoded);
  }
  return reply;
}

Reply handle_uncompressed(ServerState& shared, PyObject* ctx, int64_t& counter, wire::Bytes message,
                          const wire::MsgHeader& header) {
  switch (header.op_code) {
    case wire::OP_MSG:
      return handle_op_msg(shared, ctx, counter, message, header.request_id);
    case wire::OP_QUERY:
      return handle_op_query(shared, ctx, counter, message, header.request_id);
    default:
      return error_msg(counter, header.request_id, wire::code::COMMAND_NOT_SUPPORTED,
                       "unsupported opcode: " + std::to_string(header.op_code));
  }
}

}  // namespace

bool logged_in(PyObject* ctx) { return ctx != nullptr && context_data(ctx).auth.user(); }

uint32_t message_size_limit(const ServerState& shared, PyObject* ctx) {
  return awaiting_login(shared, ctx) ? UNAUTHENTICATED_MESSAGE_LIMIT : wire::MAX_MESSAGE_SIZE;
}

std::optional<std::vector<uint8_t>> handle_message(ServerState& shared, PyObject* ctx,
                                                   int64_t& reply_counter, wire::Bytes message) {
  auto header = wire::decode_header(message);
  if (!header) return std::nullopt;  // the connection only hands over whole messages
  if (header->op_code != wire::OP_COMPRESSED) {
    return handle_uncompressed(shared, ctx, reply_counter, message, *header);
  }
  // Inflated without the GIL, never past what the connection may send; a compressed message
  // inside is refused by the decoder.
  auto inflated = wire::decode_op_compressed(message, message_size_limit(shared, ctx));
  if (!inflated) {
    return error_msg(reply_counter, header->request_id, wire::code::INTERNAL_ERROR,
                     "OP_COMPRESSED decode error");
  }
  auto inner = wire::decode_header(*inflated);
  if (!inner) {
    return error_msg(reply_counter, header->request_id, wire::code::INTERNAL_ERROR,
                     "OP_COMPRESSED decode error");
  }
  return handle_uncompressed(shared, ctx, reply_counter, *inflated, *inner);
}

}  // namespace nimbat::py
