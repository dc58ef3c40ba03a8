// Checks that a request asks only for what the server does, made before anything runs.
//
// A request the server accepts must be applied. What a driver may send that this server would
// take and then not do (a collation, `let` variables, a read at a point in time, a write concern
// it cannot satisfy, find options and projection operators it does not implement, a pipeline
// update stage it does not apply, a query-style validator) is refused with InvalidOptions naming
// it. Filters, updates and hints are checked with the engine's own compile steps, so that a
// malformed one is refused as BadValue whatever the data, not only when a document reaches the
// broken part.
//
// All of it needs the GIL; refusals are raised as command_support.h's refuse() raises them.
#pragma once

#include <string_view>

#include "bindings/kit/kit.h"
#include "bindings/wire/base/generic_args.h"

namespace nimbat::py {

// The options any command may carry that the server would not apply: a non-empty `let`, a
// `collation` other than the simple one, a `readConcern` with `atClusterTime` or a level it does
// not know, a `writeConcern` whose `w` asks for more than this one node (the last two as the
// dispatcher read them, `args`).
FallibleVoid refuse_unapplied_options(PyObject* command, const GenericArgs& args);

// The `collation` entry of `holder` (a statement, an index definition): absent, None or
// {locale: "simple"} pass; anything else is refused, `where` naming the holder.
FallibleVoid check_collation(PyObject* holder, std::string_view where);

// A query filter (a dict; anything else passes) as the engine's matcher prepares it: BadValue
// with the matcher's text when it holds an error (an unknown operator, a malformed operand).
FallibleVoid check_filter(PyObject* filter);

// An update: an operator document as the engine's update applier reads it (BadValue with its
// text for an unknown modifier or a malformed operand), or a pipeline whose stages are all ones
// the pipeline update applies (InvalidOptions naming any other). A replacement passes.
FallibleVoid check_update(PyObject* update);

// `hint` of a command over `coll`: an index name or key pattern that names an index of the
// collection (`_id_`, {_id: 1} and {$natural: ±1} always do); BadValue otherwise.
FallibleVoid check_hint_names_index(PyObject* coll, PyObject* hint);

// A find projection: refuses the projection operators the server does not apply ($slice,
// $elemMatch, $meta) and positional (`a.$`) fields.
FallibleVoid check_projection(PyObject* projection);

// `doc` shaped by a find projection (a dict) as a reply gives it: as the module's projection
// does, except that a projection naming only `_id` (to include it) gives `_id` alone.
PyObject* project_for_reply(PyObject* doc, PyObject* projection);
// project_for_reply as a callable over documents.
PyObject* make_reply_projection_callable(PyRef projection);

// A collection validator given to create or collMod: a document that is either
// {$jsonSchema: <schema>} or a schema of keywords only. A query-style validator ({qty: {$gte: 0}})
// would check nothing it asks for, and is refused; `command_name` names the command.
FallibleVoid check_validator(PyObject* validator, std::string_view command_name);

}  // namespace nimbat::py
