// Handling of one wire message on a connection: decode, authorise, dispatch, encode the reply.
//
// The bytes are decoded and checked without the GIL (and an OP_COMPRESSED message is inflated
// then too). A request the connection's thread can answer from its BSON (native_dispatch.h) is
// answered so, without the GIL; any other takes the GIL once, to build the Python command, run the
// gate and the dispatcher and encode the reply document, and gives it back before the reply is
// compressed.
//
// Replies, and the requestID / responseTo they carry (requestIDs come from the connection's reply
// counter, which starts at 1 and advances once per reply):
//   OP_MSG answered by a command   OP_MSG, one kind-0 section; wrapped in OP_COMPRESSED when
//                                  the connection negotiated a compressor; responseTo = request
//   OP_QUERY answered by a command OP_REPLY, responseFlags 0, cursorID 0, one document;
//                                  responseTo = request
//   gate refusal                   the gate's own OP_MSG, as it built it
//   a reply that would pass        an error reply (10334, BSONObjectTooLarge) in the request's
//   maxMessageSizeBytes            own reply format, never compressed, under the requestID the
//                                  reply would have had; responseTo = request
//   undecodable OP_MSG or          OP_MSG error reply, never compressed, responseTo = request
//   OP_COMPRESSED, unknown opCode  (the header was read, so the driver can match the answer to
//                                  its request instead of dropping the connection)
//   anything else that fails       an error reply (code 1, InternalError) in the request's own
//   (a command without a body, an  reply format, responseTo = request: every request without
//   exception no mapping turned    moreToCome gets an answer
//   into a reply, an unencodable
//   reply)
// A request with moreToCome gets no reply at all (its command still runs).
//
// Before login. When the server requires authentication, a connection that has not logged in may
// send messages of at most UNAUTHENTICATED_MESSAGE_LIMIT bytes, decompressed (a longer one closes
// the connection as soon as its length is read; a compressed one that declares more is refused
// before it is inflated), and only the handshake and login commands are turned into Python: any
// other command is refused by its name, read from the raw body, and its document sequences are
// never converted.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/wire/codec/wire_format.h"
#include "bindings/wire/server/server_state.h"

namespace nimbat::py {

inline constexpr uint32_t UNAUTHENTICATED_MESSAGE_LIMIT = 64 * 1024;

// Whether the connection's context records a logged-in user; false without a context. Needs no
// GIL.
bool logged_in(PyObject* ctx);

// The largest message the connection may send now: MAX_MESSAGE_SIZE, or
// UNAUTHENTICATED_MESSAGE_LIMIT while it has to log in and has not. Needs no GIL.
uint32_t message_size_limit(const ServerState& shared, PyObject* ctx);

// The reply to write for one whole message (its messageLength already checked), or nullopt when
// nothing is to be sent. `ctx` is the connection's ConnectionContext (borrowed, only touched with
// the GIL). Called without the GIL; never fails.
std::optional<std::vector<uint8_t>> handle_message(ServerState& shared, PyObject* ctx,
                                                   int64_t& reply_counter, wire::Bytes message);

}  // namespace nimbat::py
