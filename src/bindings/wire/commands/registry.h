// The command registry: the process-wide table from wire command name to its entry
// (command_spec.h): the native handler and the policies that every layer applies by command name.
//
// Every native handler has one contract: it is given the connection's ConnectionContext, the
// command document (a dict whose first key is the command name; the dispatcher has added `$db`)
// and the document-sequence dict (identifier -> list of documents; empty when the message had
// none), and returns the reply dict as a new reference, or nullptr with a Python exception set.
// It takes its own shared or exclusive access to the context. It adds no `operationTime` and
// touches neither the operation tracker, the top statistics nor the profiler: the dispatcher does
// all of that and counts the command; a data handler counts only its own data opcounter. A failure
// the client should see as a coded error is returned as an error reply (error_reply.h) or raised
// as one of the exception classes the dispatcher maps.
#pragma once

#include <span>
#include <string_view>

#include "bindings/kit/kit.h"
#include "bindings/wire/base/command_spec.h"

namespace nimbat::py {

using CommandHandler = wire::CommandHandler;

// The entry registered under exactly `name` (letter case included), or nullptr. The table is
// built on first use and never changes afterwards.
const wire::CommandSpec* find_command(std::string_view name);

// Every entry once, in the order of the table's source (aliases after their name).
std::span<const wire::CommandSpec> command_table();

// native_handler_names(): every registered name once, in the table's iteration order.
PyObject* native_handler_names_body(PyObject* module, Args& args);

}  // namespace nimbat::py
