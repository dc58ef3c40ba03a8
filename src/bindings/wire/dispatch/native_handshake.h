// hello (and its older names isMaster and ismaster) answered on the connection's thread without
// the GIL (native_dispatch.h). A driver's monitor sends hello every few seconds on each of its
// connections; answered by the dispatcher, each of them would wait its turn at the GIL behind
// every other connection's work.
//
// The reply is the dispatcher's (commands/handshake.cc) field for field. What takes part of the
// handshake beyond that reply goes the dispatcher's way: `compression` (the negotiation sets the
// connection's compressor, a Python object), `saslSupportedMechs`, the client's metadata
// (`client`), `speculativeAuthenticate` and `loadBalanced`, so the first hello of a connection is
// the dispatcher's and the heartbeats after it are answered here. The legacy handshake (OP_QUERY)
// and a hello before login never come here.
#pragma once

#include <optional>
#include <string_view>

#include "bson/raw.h"
#include "bson/value.h"

namespace nimbat::py {

struct ContextData;

// What a hello served here asks beside the description of the server.
struct NativeHello {
  bool hello_ok = false;  // the client takes hello's replies (helloOk: true)
};

// The hello of a command named `name` whose value is `command`, or nullopt when it is no hello or
// its value is one this path does not read as the dispatcher would.
std::optional<NativeHello> native_hello_command(std::string_view name,
                                                const bson::RawElement& command);

// Reads one of hello's own fields into `hello`; false for a field or a value left to the
// dispatcher.
bool read_hello_field(const bson::RawElement& field, NativeHello& hello);

// The reply to `hello` on the connection of `data`, before its stamp: the dispatcher's fields in
// the dispatcher's order and types.
bson::Document hello_reply(const ContextData& data, const NativeHello& hello);

}  // namespace nimbat::py
