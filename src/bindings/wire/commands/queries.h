// What the find command (queries.cc) shares with getMore and killCursors (cursor_commands.cc)
// and with count, distinct and estimatedDocumentCount (count_and_distinct.cc): reading and checking
// a read's filter, the matching documents, and the cursor registry's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bindings/kit/kit.h"
#include "kvstore/tarn.h"

namespace nimbat::py {

// The matching documents as an iterator: the collection's streaming find iterator, or, inside an
// open wire transaction (whose writes only the routed reads see), the routed find's list. With
// `natural`, in the collection's natural order or its reverse.
Fallible<PyRef> matching_documents(PyObject* coll, PyObject* filter,
                                   std::optional<tarn::Direction> natural = std::nullopt);

// A query filter: absent gives {} and None stays None (every document); anything that is not a
// dict is refused. A filter that asks for JavaScript is refused too.
Fallible<PyRef> read_filter(PyObject* command, const char* key, std::string_view command_name);

// |value|, saturated at the largest int64.
int64_t magnitude(int64_t value);

// The hint and the filter of a read, checked against the collection and the engine's matcher.
FallibleVoid check_read(PyObject* coll, PyObject* command, PyObject* filter);

// The checks find makes of its command before anything runs (its arguments, the options it would
// not apply, the filter, the projection and the hint), without running it: explain makes them of
// the find it explains.
FallibleVoid check_find_command(PyObject* ctx, PyObject* command);

// (id, batch) from a registry's (id, batch) tuple, or (id, batch, position) from a change
// stream's; a None id is returned as nullopt.
struct RegistryAnswer {
  std::optional<int64_t> id;
  PyRef batch;
  PyRef position;  // the stream's postBatchResumeToken, when it has one
};

Fallible<RegistryAnswer> registry_answer(PyObject* tuple);

}  // namespace nimbat::py
