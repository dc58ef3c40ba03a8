// The Python-side aggregation: one function per stage over lists of Python documents, the
// routines the stages share (group keys, accumulators, document sorting) and the pipeline driver
// that runs a whole pipeline through the engine's executor.
//
// The stages work on Python values with Python's semantics (equality and order are Python's own,
// numbers are Python ints and floats, a tuple is not an array) and call the Python-side evaluator
// and matcher (pyquery.h) for expressions and filters. The driver instead converts to BSON and
// back, so its results follow the engine's semantics.
//
// Every stage returns a new list and changes neither its input list nor the documents in it: a
// stage that changes documents changes deep copies (Python's copy.deepcopy).
//
// All of it runs with the GIL held and never releases it. Results are new references, or nullptr
// with the Python exception set.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/client/result_budget.h"
#include "bindings/kit/ref.h"
#include "engine/error/query_error.h"

namespace nimbat::py {

// The text under which a value is filed when documents are grouped, partitioned or joined; two
// values are the same exactly when their texts are equal. "__null__" for None, "s:" + text for a
// str, "b:true"/"b:false" for a bool, "i:" + digits for an integer that fits in 64 bits, "f:" +
// the shortest positional digits for anything float() takes (integers beyond 64 bits included),
// else "j:" + json.dumps(value) (whose TypeError propagates for values it cannot write).
Fallible<std::string> encode_group_key(PyObject* value);
// The joins file values under the same texts.
inline Fallible<std::string> encode_join_key(PyObject* value) { return encode_group_key(value); }

// A new list of the same documents ordered by `spec` (a dict of field path to direction, -1
// descending, any other integer ascending): a stable sort, one pass of Python's sort per key from
// the last to the first, on (value is not None, value). Missing and None sort first ascending,
// last descending; values Python cannot order raise its TypeError. With `allow_disk_use` the
// whole job goes to the package's nimbat.aggregation.stages._py_sort_stage.
PyObject* sort_py_documents(PyObject* docs, PyObject* spec, bool allow_disk_use);

// What an accumulator name outside the table gives: $group and the bucket stages refuse it
// (ValueError "Unknown accumulator: {}", as the engine does), so a misspelt name is never a
// silent None; $setWindowFields writes None for the window operators it does not compute.
enum class UnknownAccumulator { REFUSED, GIVES_NONE };

// One accumulator ({"$sum": expression} ...; only the first entry counts) over a list of
// documents; an empty dict raises ValueError "empty accumulator".
PyObject* apply_accumulators(PyObject* acc, PyObject* docs, UnknownAccumulator unknown);

// Runs `pipeline` (a list of stage dicts) over `docs` (a list of mappings) in the engine's
// executor and returns a new list of new dicts. `db_handle` (nullptr or any object) counts only
// when it is a TarnLocalCollection: joins then read that collection's database and a trailing
// $out or $merge writes there. A $out or $merge that cannot run (no handle, or not the last
// stage) raises ValueError instead of being passed over. Engine errors raise RuntimeError with
// their display text.
PyObject* run_aggregate_pipeline(PyObject* docs, PyObject* pipeline, PyObject* db_handle);

// The same under a memory limit and allowDiskUse (pipeline.h), for the wire server's pipelines:
// when a stage passes the limit, its error is put in `over_limit` and nullptr is returned with no
// exception set, for the caller to answer as it answers the engine path's.
// Results are counted in `results` (none: not counted) as they are computed; once it refuses
// them, nothing more is computed or written and nullptr is returned with no exception set (the
// budget says why).
struct PipelineLimits {
  uint64_t memory_limit_bytes = 0;
  bool allow_disk_use = false;
  std::optional<engine::QueryError>* over_limit = nullptr;
  ResultBudget* results = nullptr;
};
PyObject* run_aggregate_pipeline(PyObject* docs, PyObject* pipeline, PyObject* db_handle,
                                 const PipelineLimits& limits);

}  // namespace nimbat::py
