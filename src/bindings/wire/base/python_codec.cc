/*
 * Moves wire messages between bytes and Python objects, leaving the framing to the wire functions
 * and the documents to the BSON converters. Decoding parses the frame into views over the caller's
 * bytes and then turns each document into a dict; encoding opens a message in a vector, appends
 * the documents and finishes it. Wire errors and failed conversions end as Python exceptions, the
 * latter wrapped so that the original stays as the cause. The module function bodies at the end
 * read their arguments, call these helpers and copy the result into new Python objects.
 */
#include "bindings/wire/base/python_codec.h"

#include <string>

#include "bindings/exceptions.h"
#include "bindings/values/convert.h"
#include "bindings/wire/codec/compression.h"

namespace nimbat::py {
namespace {

// ---- MsgHeader ---------------------------------------------------------------------------------

using HeaderObject = Instance<wire::MsgHeader>;

// The member pointer is a template argument, so one function serves all four getters without using
// the closure pointer.
template <int32_t wire::MsgHeader::*Field>
PyObject* get_header_field(PyObject* self, void*) {
  auto* inst = HeaderObject::of(self);
  SharedBorrow borrow(inst->borrow);
  // A refused borrow ends the getter with null before the header is read.
  if (!borrow) return nullptr;
  return new_int(inst->data.*Field);
}

NB_DOC(kMsgHeaderDoc, "MsgHeader",
       "MongoDB wire message header: total length, request/response ids, and opcode.");

PyGetSetDef g_header_getset[] = {
    NB_GETTER("length", &get_header_field<&wire::MsgHeader::length>, nullptr),
    NB_GETTER("request_id", &get_header_field<&wire::MsgHeader::request_id>, nullptr),
    NB_GETTER("response_to", &get_header_field<&wire::MsgHeader::response_to>, nullptr),
    NB_GETTER("op_code", &get_header_field<&wire::MsgHeader::op_code>, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_header_slots[] = {
    {Py_tp_getset, g_header_getset},
    {0, nullptr},
};
LazyType g_header_type({"nimbat._nimbat_core.MsgHeader", kMsgHeaderDoc.text, sizeof(HeaderObject),
                        g_header_slots, instance_dealloc<wire::MsgHeader>});

// ---- helpers -----------------------------------------------------------------------------------

wire::Bytes bytes_of(PyObject* bytes) {
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes)),
          static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}

PyObject* new_bytes(const std::vector<uint8_t>& data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

// Replaces the pending exception by ProtocolError "<prefix><type name>: <text>", chained to it.
std::unexpected<PyErrorSet> raise_wrapped(const char* prefix) {
  // The exception is taken out of the thread state first, because formatting its text and calling
  // the new exception's class need a state with no error pending.
  PyRef inner = take_pending_exception();
  // With nothing pending there is no cause to chain, and the bare prefix becomes the message.
  if (!inner) return raise_wire_error({wire::WireError::Kind::PROTOCOL, prefix});
  PyRef message = PyRef::steal(
      PyUnicode_FromFormat("%s%s: %S", prefix, _PyType_Name(Py_TYPE(inner.get())), inner.get()));
  PyObject* protocol_error = exception_type(ExceptionKind::PROTOCOL_ERROR);
  if (!message || protocol_error == nullptr) return error_set();
  PyRef wrapped = PyRef::steal(PyObject_CallOneArg(protocol_error, message.get()));
  if (!wrapped) return error_set();
  // PyException_SetCause takes over the reference, hence release(); keeping it in `inner` would
  // free it twice.
  PyException_SetCause(wrapped.get(), inner.release());
  PyErr_SetObject(protocol_error, wrapped.get());
  return error_set();
}

Fallible<PyObject*> bytes_arg(Args& args, size_t i) { return args.convert(i, expect_bytes); }

PyObject* fail_with(const wire::WireError& error) {
  raise_wire_error(error);
  return nullptr;
}

}  // namespace

PyTypeObject* msg_header_type() { return g_header_type.get(); }

std::unexpected<PyErrorSet> raise_wire_error(const wire::WireError& error) {
  // A checksum mismatch has an exception type of its own; every other kind is raised as
  // ProtocolError.
  raise_exception(error.kind == wire::WireError::Kind::CHECKSUM_MISMATCH
                      ? ExceptionKind::CHECKSUM_MISMATCH
                      : ExceptionKind::PROTOCOL_ERROR,
                  error.message);
  return error_set();
}

PyObject* new_msg_header(const wire::MsgHeader& header) {
  PyTypeObject* type = msg_header_type();
  if (type == nullptr) return nullptr;
  return new_instance<wire::MsgHeader>(type, header);
}

Fallible<PyRef> document_to_python(wire::Bytes document) {
  size_t offset = 0;
  PyObject* dict = decode_bson_at(document.data(), document.size(), &offset);
  // raise_wrapped picks up the exception the decoder left pending, so no Python call may come
  // between the two.
  if (dict == nullptr) return raise_wrapped("BSON decode error: ");
  return PyRef::steal(dict);
}

Fallible<PyRef> msg_body_to_python(const wire::OpMsg& msg) {
  // A message without a body gives None and not an empty dict, so callers can tell the two apart.
  if (!msg.body) return PyRef::borrow(Py_None);
  return document_to_python(*msg.body);
}

Fallible<PyRef> msg_sequences_to_python(const wire::OpMsg& msg) {
  PyRef sequences = NB_TRY(checked(PyDict_New()));
  for (const wire::DocumentSequence& seq : msg.sequences) {
    // The list starts with empty slots that are filled in order. If a document fails to decode,
    // the list is freed with the rest still empty, which its deallocation allows, and no Python
    // code sees it before it is full.
    PyRef list = NB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(seq.documents.size()))));
    for (size_t i = 0; i < seq.documents.size(); ++i) {
      PyRef doc = NB_TRY(document_to_python(seq.documents[i]));
      // PyList_SET_ITEM takes over the reference and does not check the index; the list was made
      // with exactly this length.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), doc.release());
    }
    PyRef key = NB_TRY(checked(new_str(seq.identifier)));
    if (PyDict_SetItem(sequences.get(), key.get(), list.get()) < 0) return error_set();
  }
  return sequences;
}

// On failure `out` may already hold part of the document, so the caller must drop the whole
// buffer, as both encoders here do by returning the error.
FallibleVoid append_document(PyObject* dict, std::vector<uint8_t>& out) {
  if (!encode_py_document(dict, out)) return raise_wrapped("BSON encode error: ");
  return {};
}

Fallible<std::vector<uint8_t>> encode_msg_from_python(int32_t request_id, int32_t response_to,
                                                      PyObject* dict, bool include_checksum,
                                                      size_t expected_bytes) {
  std::vector<uint8_t> out;
  // What the reply adds around its documents is small; a hint past any message is not believed.
  constexpr size_t ROOM_AROUND = 4096;
  // The size is only a hint that saves regrowing the vector. 0 means none was given, and a wrong
  // one changes the memory used but not the bytes written.
  if (expected_bytes > 0 && expected_bytes <= wire::MAX_MESSAGE_SIZE) {
    out.reserve(expected_bytes + ROOM_AROUND);
  }
  // `start` ties the two halves together: finish_op_msg gets the same position and the same
  // checksum choice once the document is in place.
  const size_t start = wire::begin_op_msg(out, request_id, response_to, include_checksum);
  NB_CHECK(append_document(dict, out));
  if (auto done = wire::finish_op_msg(out, start, include_checksum); !done) {
    return raise_wire_error(done.error());
  }
  return out;
}

Fallible<std::vector<uint8_t>> encode_reply_from_python(int32_t request_id, int32_t response_to,
                                                        PyObject* docs, int64_t cursor_id,
                                                        int32_t starting_from,
                                                        int32_t response_flags) {
  std::vector<uint8_t> out;
  const size_t start =
      wire::begin_op_reply(out, request_id, response_to, cursor_id, starting_from, response_flags);
  // Python code run by a conversion may change the list: read its length at every step and hold
  // each item while it is encoded.
  Py_ssize_t count = 0;
  // `count` is declared outside the loop because it is also the number of documents encoded, which
  // the header needs and which may differ from the list's length at the start.
  for (; count < PyList_GET_SIZE(docs); ++count) {
    PyRef doc = PyRef::borrow(PyList_GET_ITEM(docs, count));
    if (!PyDict_Check(doc.get())) {
      return raise_wire_error(
          {wire::WireError::Kind::PROTOCOL, "encode_reply: each doc must be a dict"});
    }
    NB_CHECK(append_document(doc.get(), out));
  }
  // The check must come before the cast below, which would otherwise narrow a larger count to a
  // wrong number.
  if (count > INT32_MAX) {
    return raise_wire_error({wire::WireError::Kind::PROTOCOL, "too many documents for OP_REPLY"});
  }
  if (auto done = wire::finish_op_reply(out, start, static_cast<int32_t>(count)); !done) {
    return raise_wire_error(done.error());
  }
  return out;
}

// ---- module functions --------------------------------------------------------------------------

PyObject* decode_header_body(PyObject*, Args& args) {
  PyObject* data = NB_TRY_PY(bytes_arg(args, 0));
  auto header = wire::decode_header(bytes_of(data));
  if (!header) return fail_with(header.error());
  return new_msg_header(*header);
}

PyObject* decode_msg_body(PyObject*, Args& args) {
  PyObject* data = NB_TRY_PY(bytes_arg(args, 0));
  auto msg = wire::decode_op_msg(bytes_of(data));
  if (!msg) return fail_with(msg.error());
  PyRef header = NB_TRY_PY(checked(new_msg_header(msg->header)));
  PyRef flags = NB_TRY_PY(checked(PyLong_FromUnsignedLong(msg->flag_bits)));
  PyRef body = NB_TRY_PY(msg_body_to_python(*msg));
  PyRef sequences = NB_TRY_PY(msg_sequences_to_python(*msg));
  // PyTuple_Pack takes references of its own, so the PyRefs can let go of theirs on return,
  // whether or not the tuple was made.
  return PyTuple_Pack(4, header.get(), flags.get(), body.get(), sequences.get());
}

PyObject* encode_msg_body(PyObject*, Args& args) {
  const int32_t request_id = NB_TRY_PY(args.i32(0));
  const int32_t response_to = NB_TRY_PY(args.i32(1));
  PyObject* doc = NB_TRY_PY(args.dict(2));
  const bool checksum = NB_TRY_PY(args.boolean(3, false));
  auto out = encode_msg_from_python(request_id, response_to, doc, checksum);
  // The encoder has already set the Python exception, so there is no wire error left to raise,
  // unlike in the decoding functions.
  if (!out) return nullptr;
  return new_bytes(*out);
}

PyObject* decode_query_body(PyObject*, Args& args) {
  PyObject* data = NB_TRY_PY(bytes_arg(args, 0));
  auto query = wire::decode_op_query(bytes_of(data));
  if (!query) return fail_with(query.error());
  // Each part is converted in turn and held by a PyRef, so a failure at any of them frees those
  // made before it.
  PyRef header = NB_TRY_PY(checked(new_msg_header(query->header)));
  PyRef flags = NB_TRY_PY(checked(new_int(query->flags)));
  PyRef name = NB_TRY_PY(checked(new_str(query->full_collection_name)));
  PyRef skip = NB_TRY_PY(checked(new_int(query->number_to_skip)));
  PyRef to_return = NB_TRY_PY(checked(new_int(query->number_to_return)));
  PyRef doc = NB_TRY_PY(document_to_python(query->query));
  return PyTuple_Pack(6, header.get(), flags.get(), name.get(), skip.get(), to_return.get(),
                      doc.get());
}

PyObject* encode_reply_body(PyObject*, Args& args) {
  const int32_t request_id = NB_TRY_PY(args.i32(0));
  const int32_t response_to = NB_TRY_PY(args.i32(1));
  PyObject* docs = NB_TRY_PY(args.list(2));
  const int64_t cursor_id = NB_TRY_PY(args.i64(3, 0));
  // Arguments 4 and 5 may be left out and then count as 0; `given` is asked first so that i32 runs
  // only on a value that was passed.
  const int32_t starting_from = args.given(4) ? NB_TRY_PY(args.i32(4)) : 0;
  const int32_t response_flags = args.given(5) ? NB_TRY_PY(args.i32(5)) : 0;
  auto out = encode_reply_from_python(request_id, response_to, docs, cursor_id, starting_from,
                                      response_flags);
  if (!out) return nullptr;
  return new_bytes(*out);
}

PyObject* decode_compressed_body(PyObject*, Args& args) {
  PyObject* data = NB_TRY_PY(bytes_arg(args, 0));
  auto message = wire::decode_op_compressed(bytes_of(data));
  if (!message) return fail_with(message.error());
  // The bytes are copied into a Python object, which does not depend on the vector freed on
  // return.
  return new_bytes(*message);
}

PyObject* encode_compressed_body(PyObject*, Args& args) {
  PyObject* data = NB_TRY_PY(bytes_arg(args, 0));
  const int32_t compressor_id = NB_TRY_PY(args.i32(1));
  auto message = wire::encode_op_compressed(bytes_of(data), compressor_id);
  if (!message) return fail_with(message.error());
  return new_bytes(*message);
}

PyObject* available_compressors_body(PyObject*, Args&) {
  const auto names = wire::supported_compressor_names();
  PyRef list = NB_TRY_PY(checked(PyList_New(static_cast<Py_ssize_t>(names.size()))));
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* name = new_str(names[i]);
    // An early return here frees the list through its PyRef, with the slots not yet filled still
    // empty.
    if (name == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  return list.release();
}

}  // namespace nimbat::py
