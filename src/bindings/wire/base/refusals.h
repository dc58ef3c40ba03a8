// Refusals of a command's arguments.
//
// A handler (or a reader of the request below it) that finds an argument it cannot honour raises
// a refusal: an exception (a ValueError, so it passes through every step on the way out like any
// other) that names a code from error_codes.h. The dispatcher answers it with that code and the
// message instead of the code 1 of an unexpected failure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// Raises the refusal; always an error for the caller to return.
std::unexpected<PyErrorSet> refuse(std::string_view code_name, std::string_view message);
// A refusal of a change stream's read that its driver may resume from its last token: the reply
// carries the ResumableChangeStreamError label, on which drivers reopen the stream by themselves.
std::unexpected<PyErrorSet> refuse_resumable_stream(std::string_view code_name,
                                                    std::string_view message);
// The error reply for `exc` when it is a refusal, else an empty PyRef (with the refusal's
// errorLabels, when it has any).
Fallible<PyRef> refusal_reply(PyObject* exc);

// The type of a value as the command's sender knows it ("string", "object", "array", "double",
// "bool" ...), for the texts of refusals.
std::string wire_type_name(PyObject* value);

}  // namespace nimbat::py
