// Array, object and variable-binding operators.
//
// The binding operators ($map, $filter, $reduce, $let) hold no scope: each copies the current
// document once and binds the value (for each element in turn) in a temporary top-level field and
// rewrites the variable's references in its body into paths of that field (see expression.h).
#include <algorithm>
#include <iterator>

#include "engine/expr/expr_internal.h"

namespace nimbat::engine::expr {

namespace {

using bson::Value;

// Numeric values truncated toward zero (saturating); anything else 0.
int64_t signed_count(const Value& v) {
  // The value passes through a double, so 2.9 counts as 2 and -2.9 as -2. A NaN or a non-number
  // also gives 0, so callers need no separate error path.
  return is_numeric(v) ? saturating_trunc<int64_t>(to_double(v)) : 0;
}

// `body` over `scope` with `field` bound to `value`. The scope is the document copied once for
// all the elements of one operator: copying it for each element made an operator over a large
// document's own array quadratic in the document's size.
ExprResult eval_bound(const Value& body, bson::Document& scope, std::string_view field,
                      Value value) {
  // Setting the same field again for the next element is what lets one scope serve the whole loop.
  // The value must be bound before the body runs, since the rewritten body reads it as an ordinary
  // field.
  scope.set(field, std::move(value));
  return eval_expression(body, scope);
}

// The shared part of $map and $filter: the evaluated input array, the binding field and the body
// rewritten to read it. Null input means the operator gives Null.
struct ElementBinding {
  // Unset when the input evaluated to anything but an array. An empty array is set, so it gives an
  // empty result and not Null.
  std::optional<bson::Array> input;
  std::string field;
  Value body;
};

// Evaluates the input against the plain document, before any binding exists, so the input
// expression cannot refer to the variable being introduced. The array is moved out of the local
// result, and the binding then owns it.
Result<ElementBinding, QueryError> bind_elements(const bson::Document& spec,
                                                 const bson::Document& doc,
                                                 std::string_view body_key) {
  Value input = NB_TRY(eval_expression(field_or_null(spec, "input"), doc));
  const Value* as = spec.get("as");
  // A missing or non-string name falls back to "this". With "item" the field becomes "__item", and
  // a reference "$$item" in the body becomes "$__item".
  std::string name = as && as->is<std::string>() ? as->as<std::string>() : "this";
  ElementBinding b;
  if (auto* arr = input.get_if<bson::Array>()) b.input = std::move(*arr);
  b.field = "__" + name;
  // Without an input array the body stays unset; both callers return Null before they would read
  // it.
  if (b.input)
    b.body = rewrite_variable_refs(field_or_null(spec, body_key), "$$" + name, "$" + b.field);
  return b;
}

}  // namespace

// Anything but exactly two arguments, or a first argument that is not an array, gives Null and not
// an error.
ExprResult op_array_elem_at(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  if (args.size() != 2) return null_value();
  const auto* arr = args[0].as_array();
  if (!arr) return null_value();
  int64_t pos = signed_count(args[1]);
  int64_t len = static_cast<int64_t>(arr->size());
  // Negative positions count from the end: with 4 elements, -1 becomes 3, while -5 becomes -1 and
  // fails the range check below. Adding a length to a negative number cannot overflow, even for
  // the smallest Int64.
  if (pos < 0) pos += len;
  if (pos < 0 || pos >= len) return null_value();
  return (*arr)[static_cast<size_t>(pos)];
}

ExprResult op_size(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  const auto* arr = v.as_array();
  if (!arr) return null_value();
  // Clamping before the cast keeps a huge length from wrapping to a negative Int32.
  return Value(static_cast<int32_t>(std::min<size_t>(arr->size(), INT32_MAX)));
}

ExprResult op_is_array(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  return Value(v.is<bson::Array>());
}

ExprResult op_reverse_array(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  // The pointer reaches into v itself, so the reversal works in place and v can be returned
  // without building a second array.
  auto* arr = v.get_if<bson::Array>();
  if (!arr) return null_value();
  std::reverse(arr->begin(), arr->end());
  return v;
}

// Reads its parts from the argument as written and evaluates them one at a time, so a source that
// is not an array gives Null before the numbers are evaluated. Two parts mean a count from either
// end; with three or more, the second is a position and the third a count, and further parts are
// ignored.
ExprResult op_slice(const Value& arg, const bson::Document& doc) {
  const auto* parts = arg.as_array();
  if (!parts || parts->size() < 2) return null_value();
  Value source = NB_TRY(eval_expression((*parts)[0], doc));
  auto* arr = source.get_if<bson::Array>();
  if (!arr) return null_value();
  int64_t len = static_cast<int64_t>(arr->size());
  Value second = NB_TRY(eval_expression((*parts)[1], doc));
  int64_t from, to;
  if (parts->size() == 2) {
    int64_t n = signed_count(second);
    if (n >= 0) {
      from = 0;
      to = std::min(n, len);
    } else {
      // With 5 elements, -2 gives the range 3 to 5, and -9 is past the front, so the whole array
      // is taken.
      from = n < -len ? 0 : len + n;
      to = len;
    }
  } else {
    int64_t p = signed_count(second);
    Value third = NB_TRY(eval_expression((*parts)[2], doc));
    // A negative or non-numeric count becomes 0 and yields an empty array.
    int64_t count = std::max<int64_t>(signed_count(third), 0);
    // The start is clamped into 0..len: with 5 elements, -2 starts at 3, -9 at 0, and 7 at 5,
    // which leaves nothing to take.
    from = p >= 0 ? std::min(p, len) : std::max<int64_t>(0, len + p);
    // The count is limited to what remains before it is added; a saturated count near the Int64
    // maximum would overflow if added to the start first.
    to = from + std::min(count, len - from);
  }
  // The elements can be moved because source is a local value that is not read again.
  bson::Array out(std::make_move_iterator(arr->begin() + from),
                  std::make_move_iterator(arr->begin() + to));
  return Value(std::move(out));
}

ExprResult op_concat_arrays(const Value& arg, const bson::Document& doc) {
  const auto* parts = arg.as_array();
  if (!parts) return null_value();
  SizeTally tally(SizeTally::Holds::Elements);
  bson::Array out;
  for (const auto& part : *parts) {
    Value v = NB_TRY(eval_expression(part, doc));
    auto* arr = v.get_if<bson::Array>();
    // One part that is not an array makes the whole result Null, and the parts after it are not
    // evaluated.
    if (!arr) return null_value();
    for (auto& e : *arr) {
      // The tally needs the element intact and the index it is about to take, so this check must
      // precede the move and the push.
      NB_CHECK(tally.add(out.size(), e));
      out.push_back(std::move(e));
    }
  }
  return Value(std::move(out));
}

ExprResult op_object_to_array(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  auto* d = v.get_if<bson::Document>();
  if (!d) return null_value();
  SizeTally tally(SizeTally::Holds::Elements);
  bson::Array out;
  out.reserve(d->size());
  for (auto& f : *d) {
    // Each field becomes its own small document: {a: 1} gives [{k: "a", v: 1}]. The pair is built
    // first so that the tally counts the wrapper too.
    Value pair(bson::Document{{"k", f.key}, {"v", std::move(f.value)}});
    NB_CHECK(tally.add(out.size(), pair));
    out.push_back(std::move(pair));
  }
  return Value(std::move(out));
}

// Accepts two element forms, which may be mixed: a two-element array with a string first, or a
// document holding a string "k" and a "v". Elements of other shapes are skipped without an error.
ExprResult op_array_to_object(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  const auto* arr = v.as_array();
  if (!arr) return null_value();
  bson::Document out;
  for (const auto& e : *arr) {
    if (const auto* pair = e.as_array()) {
      if (pair->size() == 2 && (*pair)[0].is<std::string>()) {
        out.set((*pair)[0].as<std::string>(), (*pair)[1]);
      }
    } else if (const auto* kv = e.as_document()) {
      const Value* k = kv->get("k");
      const Value* val = kv->get("v");
      if (k && val && k->is<std::string>()) out.set(k->as<std::string>(), *val);
    }
  }
  return Value(std::move(out));
}

ExprResult op_merge_objects(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  bson::Document out;
  for (auto& v : args) {
    // Arguments that are not documents, Null included, are skipped, so with no documents at all
    // the result is an empty document. Fields are set in argument order, so a later document's
    // value for a shared key is applied last.
    if (auto* d = v.get_if<bson::Document>()) {
      for (auto& f : *d) out.set(f.key, std::move(f.value));
    }
  }
  return Value(std::move(out));
}

// The argument is returned unevaluated, so a string such as "$a" stays a string and is not read as
// a path.
ExprResult op_literal(const Value& arg, const bson::Document&) { return arg; }

ExprResult op_map(const Value& arg, const bson::Document& doc) {
  const auto* spec = arg.as_document();
  if (!spec) return null_value();
  auto b = NB_TRY(bind_elements(*spec, doc, "in"));
  if (!b.input) return null_value();
  SizeTally tally(SizeTally::Holds::Elements);
  bson::Array out;
  out.reserve(b.input->size());
  // Copied only once the input is known to be an array. When this operator is nested in another
  // binding operator's body, doc is that operator's scope, so the copy carries the outer bindings
  // along.
  bson::Document scope = doc;
  for (auto& e : *b.input) {
    Value v = NB_TRY(eval_bound(b.body, scope, b.field, std::move(e)));
    NB_CHECK(tally.add(out.size(), v));
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

ExprResult op_filter(const Value& arg, const bson::Document& doc) {
  const auto* spec = arg.as_document();
  if (!spec) return null_value();
  auto b = NB_TRY(bind_elements(*spec, doc, "cond"));
  if (!b.input) return null_value();
  bson::Array out;
  bson::Document scope = doc;
  for (auto& e : *b.input) {
    // The element is passed as a copy, unlike in $map, because the original is still needed for
    // the output if the condition holds.
    Value keep = NB_TRY(eval_bound(b.body, scope, b.field, e));
    if (is_truthy(keep)) out.push_back(std::move(e));
  }
  return Value(std::move(out));
}

ExprResult op_reduce(const Value& arg, const bson::Document& doc) {
  const auto* spec = arg.as_document();
  if (!spec) return null_value();
  Value input = NB_TRY(eval_expression(field_or_null(*spec, "input"), doc));
  Value running = NB_TRY(eval_expression(field_or_null(*spec, "initialValue"), doc));
  const Value* in = spec->get("in");
  // This test comes before the array check, so without an "in" the initial value is returned even
  // when the input is not an array.
  if (!in) return running;
  auto* arr = input.get_if<bson::Array>();
  if (!arr) return null_value();
  Value body = rewrite_variable_refs(rewrite_variable_refs(*in, "$$value", "$__value__"), "$$this",
                                     "$__this__");
  bson::Document scope = doc;
  for (auto& e : *arr) {
    // Both fields must be set before the body runs. The moved-out total is refilled by the next
    // statement: summing [1, 2, 3] from 0 goes 0, 1, 3, 6. An empty array returns the initial
    // value.
    scope.set("__value__", std::move(running));
    running = NB_TRY(eval_bound(body, scope, "__this__", std::move(e)));
  }
  return running;
}

ExprResult op_let(const Value& arg, const bson::Document& doc) {
  const auto* spec = arg.as_document();
  if (!spec) return null_value();
  bson::Document scope = doc;
  Value body = field_or_null(*spec, "in");
  // Without a "vars" document nothing is bound, and the body is evaluated as written.
  if (const auto* vars = spec->get("vars"); vars && vars->is<bson::Document>()) {
    for (const auto& var : vars->as<bson::Document>()) {
      // Every variable is evaluated against the document as it was before any binding.
      Value value = NB_TRY(eval_expression(var.value, doc));
      std::string field = "__let_" + var.key;
      scope.set(field, std::move(value));
      // Each pass works on the body left by the previous one, so all variables are rewritten
      // before the single evaluation at the end. A variable "total" is read through
      // "$__let_total".
      body = rewrite_variable_refs(body, "$$" + var.key, "$" + field);
    }
  }
  return eval_expression(body, scope);
}

}  // namespace nimbat::engine::expr
