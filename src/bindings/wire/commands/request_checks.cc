/*
 * Checks the parts of a command that this server may be unable to honour and turns each one it
 * cannot into a coded refusal. A check returns an empty result to let the command go on, and the
 * first failure ends it, so the order of the tests decides which error the client sees. Filters
 * and operator updates are converted to BSON and tried against the engine, while pipeline stages
 * and projections go through the Python-side expression check. The checks keep no state between
 * calls. The remaining code applies a projection to reply documents, directly or as a Python
 * callable.
 */
#include "bindings/wire/commands/request_checks.h"

#include <string>

#include "bindings/closures.h"
#include "bindings/pyquery/pyquery.h"
#include "bindings/values/convert.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/helpers.h"
#include "engine/collection/schema_validation.h"
#include "engine/query/matcher.h"
#include "engine/update/update_operators.h"

namespace nimbat::py {
namespace {

// Whether `value` is a str equal to `text`.
bool is_text(PyObject* value, const char* text) {
  return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// Whether `value` is an empty dict, None or absent.
bool empty_or_absent(PyObject* value) {
  return value == nullptr || value == Py_None ||
         (PyDict_Check(value) && PyDict_GET_SIZE(value) == 0);
}

// Text of a value for an error message. When repr or its conversion to UTF-8 fails, the exception
// is cleared and the type name used, so that the refusal being written is not replaced by an
// unrelated error.
std::string shown(PyObject* value) {
  PyRef text = PyRef::steal(PyObject_Repr(value));
  if (!text) {
    PyErr_Clear();
    return wire_type_name(value);
  }
  auto utf8 = to_str(text.get());
  if (!utf8) {
    PyErr_Clear();
    return wire_type_name(value);
  }
  // A copy is returned because the converted text may belong to the str object held by `text`,
  // which is released on return.
  return std::string(*utf8);
}

// The read concern levels there are; every one reads the last committed state here, which is what
// each of them promises on a single node. A point in time (atClusterTime) is not kept.
FallibleVoid check_read_concern(PyObject* read_concern) {
  if (read_concern == nullptr || read_concern == Py_None) return {};
  if (!PyDict_Check(read_concern)) {
    return refuse("TypeMismatch",
                  "readConcern must be an object, not " + wire_type_name(read_concern));
  }
  // Tested before the level, so {level: "snapshot", atClusterTime: t} is refused although
  // "snapshot" alone is accepted.
  if (NB_TRY(command_field(read_concern, "atClusterTime")) != nullptr) {
    return refuse("InvalidOptions",
                  "readConcern.atClusterTime is not supported: this server reads only the latest "
                  "committed state");
  }
  PyObject* level = NB_TRY(command_field(read_concern, "level"));
  if (level == nullptr || level == Py_None) return {};
  for (const char* known : {"local", "majority", "available", "linearizable", "snapshot"}) {
    if (is_text(level, known)) return {};
  }
  return refuse("InvalidOptions", "readConcern.level " + shown(level) + " is not supported");
}

// `w` of a write concern: 0, 1 or "majority" are what a single node acknowledges; more nodes or a
// tag set name members this server does not have, so the acknowledgment would be false.
FallibleVoid check_write_concern(PyObject* write_concern) {
  if (write_concern == nullptr || write_concern == Py_None || !PyDict_Check(write_concern)) {
    return {};
  }
  PyObject* w = NB_TRY(command_field(write_concern, "w"));
  if (w == nullptr || w == Py_None || is_text(w, "majority")) return {};
  // Python's bool is a subclass of int, so without the PyBool_Check w: true would pass as 1. A
  // float counts by its value: 1.0 is accepted, 0.5 is refused.
  if ((PyLong_Check(w) && !PyBool_Check(w)) || PyFloat_Check(w)) {
    const double number = PyFloat_Check(w) ? PyFloat_AS_DOUBLE(w) : PyLong_AsDouble(w);
    // An int too large for a double gives -1.0 with OverflowError set. Clearing it lets the number
    // fall through to the refusal below, since -1 is neither 0 nor 1; a genuine w: -1 takes the
    // same path with no exception to clear.
    if (number == -1.0 && PyErr_Occurred()) PyErr_Clear();
    if (number == 0 || number == 1) return {};
  }
  return refuse("InvalidOptions", "writeConcern.w " + shown(w) +
                                      " cannot be satisfied: this server is a single node, not a "
                                      "replica set");
}

// An expression the Python-side evaluator would fail on, or answer as Null, whatever the
// document: BadValue for an unknown operator, InvalidOptions for a value it does not compute.
FallibleVoid check_py_expression(PyObject* expr) {
  std::optional<engine::ExpressionProblem> problem = NB_TRY(py_expression_problem(expr));
  if (!problem) return {};
  return refuse(
      problem->kind == engine::ExpressionProblem::Kind::Invalid ? "BadValue" : "InvalidOptions",
      problem->text);
}

// The stages a pipeline update applies (the module's apply_update).
constexpr const char* PIPELINE_UPDATE_STAGES[] = {"$set", "$addFields", "$unset", "$replaceRoot",
                                                  "$replaceWith"};

FallibleVoid check_pipeline_update(PyObject* pipeline) {
  // The stages are copied into a new list, which holds its own references, so the loop does not
  // depend on the caller's sequence staying unchanged. An empty pipeline passes.
  PyRef stages = NB_TRY(checked(PySequence_List(pipeline)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stages.get()); ++i) {
    PyObject* stage = PyList_GET_ITEM(stages.get(), i);
    if (!PyDict_Check(stage) || PyDict_GET_SIZE(stage) != 1) {
      return refuse("InvalidOptions",
                    "a pipeline update stage must be a document of one field, not " + shown(stage));
    }
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* argument = nullptr;
    // A single call is enough because the dict has exactly one entry. The size test above also
    // guarantees that name and argument are set; both are borrowed from the stage.
    PyDict_Next(stage, &pos, &name, &argument);
    bool applied = false;
    for (const char* known : PIPELINE_UPDATE_STAGES) applied = applied || is_text(name, known);
    if (!applied) {
      return refuse("InvalidOptions",
                    "the stage " + shown(name) +
                        " is not supported in a pipeline update; use $set, $addFields, $unset, "
                        "$replaceRoot or $replaceWith");
    }
    // Holds the operand for the length of the check, whatever happens to the stage dict meanwhile.
    PyRef held = PyRef::borrow(argument);
    NB_CHECK(check_py_expression(held.get()));
  }
  return {};
}

// A projection value that asks for an operator the server does not apply.
FallibleVoid check_projection_value(PyObject* field, PyObject* value) {
  if (!PyDict_Check(value)) return {};
  for (const char* unapplied : {"$slice", "$elemMatch", "$meta"}) {
    if (NB_TRY(command_field(value, unapplied)) != nullptr) {
      return refuse("InvalidOptions", std::string("the projection operator ") + unapplied +
                                          " (on " + shown(field) + ") is not supported");
    }
  }
  return {};
}

// Whether a find projection asks only for `_id`, to include it.
Fallible<bool> id_only_inclusion(PyObject* projection) {
  if (!PyDict_Check(projection) || PyDict_GET_SIZE(projection) != 1) return false;
  PyObject* value = NB_TRY(command_field(projection, "_id"));
  // A dict or str value is an expression and not a flag, so it does not count as inclusion. Of the
  // rest, {_id: 1} gives true and {_id: 0} gives false.
  if (value == nullptr || PyDict_Check(value) || PyUnicode_Check(value)) return false;
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return error_set();
  return truth == 1;
}

// Body of the callable made by make_reply_projection_callable: the captured projection is applied
// to the first positional argument, and keyword arguments are ignored.
PyObject* reply_projection_body(const PyRef& projection, PyObject* args, PyObject*) {
  PyObject* doc = first_argument(args);
  if (doc == nullptr) return nullptr;
  PyRef held = PyRef::borrow(doc);
  return project_for_reply(held.get(), projection.get());
}

// Whether `hint` (a name or a key pattern) names an index of `coll`, `_id_` included.
Fallible<bool> names_index(PyObject* coll, PyObject* hint) {
  if (is_text(hint, "_id_")) return true;
  // These two patterns are accepted without listing the indexes, but only as the sole key: {_id:
  // 1} returns here, while {_id: 1, a: 1} must match a listed index.
  if (PyDict_Check(hint)) {
    if (NB_TRY(command_field(hint, "$natural")) != nullptr && PyDict_GET_SIZE(hint) == 1) {
      return true;
    }
    PyObject* id = NB_TRY(command_field(hint, "_id"));
    if (id != nullptr && PyDict_GET_SIZE(hint) == 1) return true;
  }
  PyRef listed = NB_TRY(call_method(coll, "list_indexes"));
  PyRef descriptions = NB_TRY(checked(PySequence_List(listed.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions.get()); ++i) {
    PyObject* description = PyList_GET_ITEM(descriptions.get(), i);
    if (!PyDict_Check(description)) continue;
    // A str hint is compared with each index's name, a dict hint with its key pattern, which
    // key_document first turns into a form comparable with the hint.
    const char* entry = PyUnicode_Check(hint) ? "name" : "keys";
    PyObject* value = NB_TRY(command_field(description, entry));
    if (value == nullptr) continue;
    PyRef compared = PyUnicode_Check(hint) ? PyRef::borrow(value) : NB_TRY(key_document(value));
    const int equal = PyObject_RichCompareBool(compared.get(), hint, Py_EQ);
    // The comparison can run Python code and fail; -1 means an exception is set, which must be
    // passed on and not read as "different".
    if (equal < 0) return error_set();
    if (equal == 1) return true;
  }
  return false;
}

}  // namespace

// Looks at let, then collation, then the read concern, then the write concern. The first two are
// read from the command itself, the concerns from the arguments already taken out of it.
FallibleVoid refuse_unapplied_options(PyObject* command, const GenericArgs& args) {
  PyObject* let = NB_TRY(command_field(command, "let"));
  // The type test has to precede the emptiness test: let: 5 is not empty either and would
  // otherwise be reported as InvalidOptions. An empty let binds nothing and passes.
  if (let != nullptr && let != Py_None && !PyDict_Check(let)) {
    return refuse("TypeMismatch", "let must be an object, not " + wire_type_name(let));
  }
  if (!empty_or_absent(let)) {
    return refuse("InvalidOptions",
                  "let is not supported: variables of a command are not bound, and $$name would "
                  "read the field name of each document instead");
  }
  NB_CHECK(check_collation(command, "the command"));
  NB_CHECK(check_read_concern(args.read_concern.get()));
  return check_write_concern(args.write_concern.get());
}

// `where` names the holder in the message, so the same check serves a whole command or a part of
// one. {locale: "simple"} passes, but {locale: "simple", strength: 2} is refused because only the
// one-field form is recognised; an empty collation is refused too.
FallibleVoid check_collation(PyObject* holder, std::string_view where) {
  if (!PyDict_Check(holder)) return {};
  PyObject* collation = NB_TRY(command_field(holder, "collation"));
  if (collation == nullptr || collation == Py_None) return {};
  if (!PyDict_Check(collation)) {
    return refuse("TypeMismatch", "collation must be an object, not " + wire_type_name(collation));
  }
  if (PyDict_GET_SIZE(collation) == 1) {
    PyObject* locale = NB_TRY(command_field(collation, "locale"));
    if (locale != nullptr && is_text(locale, "simple")) return {};
  }
  return refuse("InvalidOptions", "the collation " + shown(collation) + " of " +
                                      std::string(where) +
                                      " is not supported: strings compare by their bytes only "
                                      "(the simple collation)");
}

// The matcher judges the filter without any document, so a malformed one is refused even when the
// collection is empty. A filter that is not a dict passes here untested.
FallibleVoid check_filter(PyObject* filter) {
  if (filter == nullptr || !PyDict_Check(filter)) return {};
  const bson::Document document = NB_TRY(py_dict_to_document(filter));
  if (auto error = engine::filter_error(document)) return refuse("BadValue", *error);
  return {};
}

// Sorts updates by form: a list is checked stage by stage, a dict of operators is tried out below,
// and anything else, a replacement document included, passes.
FallibleVoid check_update(PyObject* update) {
  if (update == nullptr) return {};
  if (PyList_Check(update)) return check_pipeline_update(update);
  if (!PyDict_Check(update) || !is_operator_update(update)) return {};
  // Applied to an empty document the operators meet every check of their names, paths and
  // operands, and none of the stored values that only some documents hold.
  const bson::Document operators = NB_TRY(py_dict_to_document(update));
  // Receives the result of the trial and is thrown away; only whether applying succeeded matters,
  // and no stored document is touched.
  bson::Document scratch;
  if (auto applied = engine::apply_update_document(scratch, operators, true); !applied) {
    return refuse("BadValue", std::move(applied).error().text);
  }
  return {};
}

// Only a str or a dict can name an index, so hints of other types pass here without the index list
// being read.
FallibleVoid check_hint_names_index(PyObject* coll, PyObject* hint) {
  if (hint == nullptr || hint == Py_None) return {};
  if (!PyUnicode_Check(hint) && !PyDict_Check(hint)) return {};
  if (NB_TRY(names_index(coll, hint))) return {};
  return refuse("BadValue",
                "hint provided does not correspond to an existing index: " + shown(hint));
}

// Refuses what the projection code would not apply, field by field. PyDict_Next requires that the
// dict is not resized during the loop, and it lends its key and value, hence the held references.
FallibleVoid check_projection(PyObject* projection) {
  if (projection == nullptr || !PyDict_Check(projection)) return {};
  PyObject* field = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(projection, &pos, &field, &value)) {
    PyRef held_field = PyRef::borrow(field);
    PyRef held_value = PyRef::borrow(value);
    if (PyUnicode_Check(field)) {
      const std::string_view name = NB_TRY(to_str(field));
      // Catches the positional operator at the end of a path, as in "items.$", and inside one, as
      // in "items.$.qty".
      if (name.ends_with(".$") || name.find(".$.") != std::string_view::npos) {
        return refuse("InvalidOptions",
                      "the positional projection " + shown(field) + " is not supported");
      }
    }
    // Runs before the expression check so that a value such as {$slice: 3} is reported as an
    // unsupported projection operator on its field.
    NB_CHECK(check_projection_value(held_field.get(), held_value.get()));
    NB_CHECK(check_py_expression(held_value.get()));
  }
  return {};
}

// Handles the projection {_id: 1} itself, building a new dict with at most that field: {_id: 7, a:
// 1} becomes {_id: 7}, and a document without _id becomes {}. Other projections, and values that
// are not dicts, go to project_document.
PyObject* project_for_reply(PyObject* doc, PyObject* projection) {
  const bool id_only = NB_TRY_PY(id_only_inclusion(projection));
  if (!id_only || !PyDict_Check(doc)) return project_document(doc, projection);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  // The id is a borrowed reference; PyDict_SetItemString takes one of its own, so nothing is
  // released here.
  PyObject* id = PyDict_GetItemString(doc, "_id");
  if (id != nullptr && PyDict_SetItemString(out.get(), "_id", id) < 0) return nullptr;
  return out.release();
}

// The projection's reference moves into the closure, so the callable can outlive the command that
// made it.
PyObject* make_reply_projection_callable(PyRef projection) {
  return make_closure<PyRef>("reply_projection", std::move(projection), reply_projection_body);
}

// Accepts two forms: {$jsonSchema: ...} on its own, or a dict whose keys are all schema keywords.
// An absent, None or empty validator passes as well. The command name only labels the messages.
FallibleVoid check_validator(PyObject* validator, std::string_view command_name) {
  if (validator == nullptr || validator == Py_None) return {};
  const std::string label = std::string(command_name) + ".validator";
  if (!PyDict_Check(validator)) {
    return refuse("TypeMismatch", label + " must be an object, not " + wire_type_name(validator));
  }
  PyObject* schema = NB_TRY(command_field(validator, "$jsonSchema"));
  if (schema != nullptr) {
    // With $jsonSchema present it must be the only key; {$jsonSchema: ..., age: 5} is refused.
    if (PyDict_GET_SIZE(validator) == 1) return {};
    return refuse("InvalidOptions",
                  label +
                      " may hold only $jsonSchema: query expressions beside it are not "
                      "checked by this server");
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(validator, &pos, &key, &value)) {
    // One key that is not a keyword is enough to refuse the whole validator, and so is a key that
    // is not a str.
    if (PyUnicode_Check(key) && engine::is_schema_keyword(NB_TRY(to_str(key)))) continue;
    return refuse("InvalidOptions",
                  label + " is a query expression (" + shown(key) +
                      " is no schema keyword): only $jsonSchema validators are supported");
  }
  return {};
}

}  // namespace nimbat::py
