// The wire codec seen from Python: decoded messages become Python objects, Python documents
// become messages, and codec errors become ProtocolError / ChecksumMismatch.
//
// A connection decodes a message with the pure codec (codec/) without the GIL, then takes the
// GIL and turns the result into Python objects here; a reply goes the other way. Everything here
// needs the GIL.
#pragma once

#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/wire/codec/message.h"

namespace nimbat::py {

// Raises the codec's error as ProtocolError or ChecksumMismatch; returns the error value.
std::unexpected<PyErrorSet> raise_wire_error(const wire::WireError& error);

// A new MsgHeader object.
PyObject* new_msg_header(const wire::MsgHeader& header);

// A checked document (from the decoder) as a new dict. A conversion failure is raised as
// ProtocolError "BSON decode error: <exception type>: <text>".
Fallible<PyRef> document_to_python(wire::Bytes document);
// The body of a decoded OP_MSG as a dict, or None when it has none.
Fallible<PyRef> msg_body_to_python(const wire::OpMsg& msg);
// The document sequences of a decoded OP_MSG: {identifier: [dict, ...]}.
Fallible<PyRef> msg_sequences_to_python(const wire::OpMsg& msg);

// Appends the BSON of `dict` to `out`; an encoding failure is raised as ProtocolError
// "BSON encode error: <exception type>: <text>".
FallibleVoid append_document(PyObject* dict, std::vector<uint8_t>& out);

// An OP_MSG with one kind-0 section holding `dict`, written into a buffer given `expected_bytes`
// of room to start with.
Fallible<std::vector<uint8_t>> encode_msg_from_python(int32_t request_id, int32_t response_to,
                                                      PyObject* dict, bool include_checksum,
                                                      size_t expected_bytes = 0);
// An OP_REPLY holding the dicts of `docs` (a list) in order.
Fallible<std::vector<uint8_t>> encode_reply_from_python(int32_t request_id, int32_t response_to,
                                                        PyObject* docs, int64_t cursor_id,
                                                        int32_t starting_from,
                                                        int32_t response_flags);

// The MsgHeader class (no constructor; made by decode_header and decode_msg/decode_query).
PyTypeObject* msg_header_type();

// Module function bodies (signatures in the registry's wire table).
PyObject* decode_header_body(PyObject* module, Args& args);  // (data)
PyObject* decode_msg_body(PyObject* module, Args& args);     // (data)
PyObject* encode_msg_body(PyObject* module,
                          Args& args);  // (request_id, response_to, doc, include_checksum=False)
PyObject* decode_query_body(PyObject* module, Args& args);  // (data)
PyObject* encode_reply_body(PyObject* module, Args& args);  // (request_id, response_to, docs, ...)
PyObject* decode_compressed_body(PyObject* module, Args& args);      // (data)
PyObject* encode_compressed_body(PyObject* module, Args& args);      // (data, compressor_id)
PyObject* available_compressors_body(PyObject* module, Args& args);  // ()

}  // namespace nimbat::py
