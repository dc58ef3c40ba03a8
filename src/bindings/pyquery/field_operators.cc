// The field operators of the Python-side matcher ("$gt", "$in", "$regex", "$elemMatch" ...), each
// applied to the value a field condition read from the document.
//
// Every comparison is Python's own (rich comparison, `in`, truthiness): there is no BSON type
// order and no bracketing of types, so ordering a str against an int raises Python's TypeError.
// Lists are never traversed implicitly, except by "$in" / "$nin" (which test a list's elements)
// and "$elemMatch".
#include <string_view>

#include "bindings/cached.h"
#include "bindings/kit/once_cell.h"
#include "bindings/pyquery/expr_internal.h"
#include "bindings/pyquery/matcher_internal.h"
#include "bindings/values/paths.h"

namespace nimbat::py::match {

namespace {

// Tests one query operator against one field value. match_operators turns the operator name into
// an Op through operator_of, then the switch hands value and operand to the helper for that
// family. A helper answers true or false for match or no match, and returns error_set() when a
// Python exception is pending, so the two outcomes must stay distinct. "$not" recurses into
// match_operators with the same value, while "$elemMatch" goes back to match_filter for each list
// element. Regex flags come in as an argument, because an operator does not see its siblings;
// options_flags derives them from the "$options" entry of the operator dict.
enum class Op {
  EQ,
  NE,
  GT,
  GTE,
  LT,
  LTE,
  IN,
  NIN,
  ALL,
  SIZE,
  EXISTS,
  TYPE,
  MOD,
  REGEX,
  OPTIONS,
  NOT,
  ELEM_MATCH,
  BITS_ALL_SET,
  BITS_ANY_SET,
  BITS_ALL_CLEAR,
  BITS_ANY_CLEAR,
  GEO_WITHIN,
  GEO_INTERSECTS,
  NEAR,
  MAX_DISTANCE,
};

// Two pairs of names share an enumerator: "$nearSphere" becomes NEAR and "$minDistance" becomes
// MAX_DISTANCE, so the switch cannot tell the members of a pair apart. An unknown name gives
// nullopt, which match_operators turns into a ValueError.
std::optional<Op> operator_of(PyObject* name) {
  // Most used first.
  static const NameTable<Op> operators({
      {"$eq", Op::EQ},
      {"$gt", Op::GT},
      {"$gte", Op::GTE},
      {"$lt", Op::LT},
      {"$lte", Op::LTE},
      {"$in", Op::IN},
      {"$ne", Op::NE},
      {"$nin", Op::NIN},
      {"$exists", Op::EXISTS},
      {"$regex", Op::REGEX},
      {"$options", Op::OPTIONS},
      {"$all", Op::ALL},
      {"$size", Op::SIZE},
      {"$type", Op::TYPE},
      {"$mod", Op::MOD},
      {"$not", Op::NOT},
      {"$elemMatch", Op::ELEM_MATCH},
      {"$bitsAllSet", Op::BITS_ALL_SET},
      {"$bitsAnySet", Op::BITS_ANY_SET},
      {"$bitsAllClear", Op::BITS_ALL_CLEAR},
      {"$bitsAnyClear", Op::BITS_ANY_CLEAR},
      {"$geoWithin", Op::GEO_WITHIN},
      {"$geoIntersects", Op::GEO_INTERSECTS},
      {"$near", Op::NEAR},
      {"$nearSphere", Op::NEAR},
      {"$maxDistance", Op::MAX_DISTANCE},
      {"$minDistance", Op::MAX_DISTANCE},
  });
  return operators.find(name);  // lone surrogates: no operator has such a name
}

// Python's `item in container` (TypeError for a container that is none).
Fallible<bool> contains(PyObject* container, PyObject* item) {
  // The result is 1, 0 or -1, and -1 means that a comparison or the container itself raised. With
  // a str container this is Python's substring test, so "b" is found in "abc".
  const int found = PySequence_Contains(container, item);
  if (found < 0) return error_set();
  return found == 1;
}

// Whether any element of `list` is a member of `container`, testing the elements in order.
Fallible<bool> any_element_in(PyObject* list, PyObject* container) {
  // The size is read again on each pass because a comparison can run Python code that changes the
  // list. The element is held in a PyRef for the same reason.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef element = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (NB_TRY(contains(container, element.get()))) return true;
  }
  return false;
}

// A list value matches through its elements and is not looked up as a whole: [1, 5] against [5, 6]
// matches through 5, but [1, 2] against [[1, 2]] looks for 1 and then 2 and fails. An empty list
// gives false without touching the operand, so "$nin" holds for it.
Fallible<bool> membership(PyObject* value, PyObject* operand) {
  if (PyList_Check(value)) return any_element_in(value, operand);
  return contains(operand, value);
}

// Each operand item must be found in the value: [1, 2, 3] satisfies [1, 3] but fails [1, 4] at 4.
// Repeated operand items can be met by the same element, and an empty operand list matches any
// list value. A non-list value returns false before the operand's type is checked.
Fallible<bool> all_in(PyObject* value, PyObject* operand) {
  if (!PyList_Check(value)) return false;
  if (!PyList_Check(operand)) return not_instance_error(operand, "list");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand); ++i) {
    PyRef wanted = PyRef::borrow(PyList_GET_ITEM(operand, i));
    if (!NB_TRY(contains(value, wanted.get()))) return false;
  }
  return true;
}

// The operand is converted after the value proves to be a list, so a bad size raises for list
// fields and goes unnoticed for others.
Fallible<bool> size_is(PyObject* value, PyObject* operand) {
  if (!PyList_Check(value)) return false;
  const uint64_t wanted = NB_TRY(as_unsigned(operand));
  return static_cast<uint64_t>(PyList_GET_SIZE(value)) == wanted;
}

// Works from the document and the path instead of the value already read, so presence is decided
// by path_exists and not by what the value looks like. The operand counts by truthiness: with 0,
// `wanted` is false and a missing field matches.
Fallible<bool> exists(PyObject* doc, PyObject* path, PyObject* operand) {
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str object, so the view is valid as long as `path` lives. A
  // str with lone surrogates cannot be encoded and ends here with an error.
  const char* utf8 = PyUnicode_AsUTF8AndSize(path, &size);
  if (utf8 == nullptr) return error_set();
  const int found = path_exists(doc, std::string_view(utf8, static_cast<size_t>(size)));
  if (found < 0) return error_set();
  const bool wanted = NB_TRY(py_truthy(operand));
  return (found == 1) == wanted;
}

// --- $type ---------------------------------------------------------------------------------------

OnceCell g_collections_abc("collections.abc");
OnceCell g_sequence_abc("collections.abc.Sequence");

// The cheap C-level check accepts lists, tuples and other objects with sequence indexing. The
// isinstance test is for classes that count as a Sequence only through the abstract base class; a
// dict fails both.
Fallible<bool> is_sequence(PyObject* operand) {
  if (PySequence_Check(operand)) return true;
  PyObject* sequence =
      cached_attribute(g_sequence_abc, g_collections_abc, "collections.abc", "Sequence");
  if (sequence == nullptr) return error_set();
  const int is = PyObject_IsInstance(operand, sequence);
  if (is < 0) return error_set();
  return is == 1;
}

// The type names of a "$type" operand: one str, or a sequence of str.
Fallible<std::vector<PyRef>> type_names(PyObject* operand) {
  std::vector<PyRef> names;
  // A str is itself a sequence, so it has to be handled first; otherwise "int" would be read as
  // the names "i", "n" and "t".
  if (PyUnicode_Check(operand)) {
    names.push_back(PyRef::borrow(operand));
    return names;
  }
  if (!NB_TRY(is_sequence(operand))) return not_instance_error(operand, "Sequence");
  PyRef it = NB_TRY(checked(PyObject_GetIter(operand)));
  while (PyRef name = PyRef::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(name.get())) return not_instance_error(name.get(), "str");
    names.push_back(std::move(name));
  }
  // PyIter_Next returns null both at the end and on failure, and only the pending exception tells
  // them apart. Without this check a failing iterator would pass for a shorter list.
  if (PyErr_Occurred()) return error_set();
  return names;
}

// "int" and "long" are the same test, with no regard to width. Python's bool is a subclass of int,
// so True matches "int" and "long" as well as "bool". An unrecognised name matches nothing and
// raises no error.
bool is_type(PyObject* name, PyObject* value) {
  auto named = [name](const char* text) {
    return PyUnicode_CompareWithASCIIString(name, text) == 0;
  };
  if (named("int") || named("long")) return PyLong_Check(value);
  if (named("bool")) return PyBool_Check(value);
  if (named("null")) return value == Py_None;
  if (named("array")) return PyList_Check(value);
  if (named("double")) return PyFloat_Check(value);
  if (named("string")) return PyUnicode_Check(value);
  if (named("object")) return PyDict_Check(value);
  if (named("number")) return is_numeric(value);
  return false;
}

Fallible<bool> type_is(PyObject* value, PyObject* operand) {
  // The whole operand is read before any name is tested, so a non-str item raises even if an
  // earlier name would have matched. An empty sequence matches nothing.
  const auto names = NB_TRY(type_names(operand));
  for (const PyRef& name : names) {
    if (is_type(name.get(), value)) return true;
  }
  return false;
}

// --- $mod and the bit operators ------------------------------------------------------------------

// A float field value under "$mod": truncated toward zero and saturated at the 64-bit limits;
// NaN and infinities have no remainder (nullopt).
Fallible<std::optional<int64_t>> truncated_integer(PyObject* value) {
  if (!PyFloat_Check(value)) return NB_TRY(as_integer(value));
  const double d = PyFloat_AS_DOUBLE(value);
  if (!std::isfinite(d)) return std::nullopt;
  return saturating_i64(d);
}

Fallible<bool> mod_is(PyObject* value, PyObject* operand) {
  // An operand that is not a two-item list gives no match instead of an error, as does a
  // non-numeric field value.
  if (!PyList_Check(operand) || PyList_GET_SIZE(operand) != 2 || !is_numeric(value)) return false;
  // Both items are taken before either is converted, because as_integer may run Python code that
  // shortens the list and would make index 1 invalid.
  PyRef divisor_item = PyRef::borrow(PyList_GET_ITEM(operand, 0));
  PyRef remainder_item = PyRef::borrow(PyList_GET_ITEM(operand, 1));
  const int64_t divisor = NB_TRY(as_integer(divisor_item.get()));
  if (divisor == 0) return false;
  const int64_t remainder = NB_TRY(as_integer(remainder_item.get()));
  const auto v = NB_TRY(truncated_integer(value));
  if (!v) return false;
  // INT64_MIN % -1 overflows in C++; every integer is a multiple of -1.
  if (divisor == -1) return remainder == 0;
  // The C++ remainder takes the sign of the dividend, unlike Python's: -7 % 3 is -1 here, so [3,
  // -1] matches -7 and [3, 2] does not. A float is truncated first, so 7.9 under [4, 3] is tested
  // as 7 % 4 == 3 and matches.
  return *v % divisor == remainder;
}

// A float field value under the bit operators is tested only when it holds a whole number
// within the 64-bit range (nullopt otherwise: no match).
Fallible<std::optional<int64_t>> exact_integer(PyObject* value) {
  if (!PyFloat_Check(value)) return NB_TRY(as_integer(value));
  const double d = PyFloat_AS_DOUBLE(value);
  // Both bounds are powers of two that a double holds exactly; the upper one is excluded because
  // 2^63 does not fit in int64_t. NaN fails the range comparisons and is rejected too, so the cast
  // below is defined for whatever gets past this test.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// The mask of a bit operator: an integer operand, or a list of bit positions. Positions from 64
// up name the sign bit (a signed value extends its sign bit indefinitely); negative positions
// are refused. Any other operand gives nullopt (no match, no error).
Fallible<std::optional<uint64_t>> bit_mask(PyObject* operand) {
  auto mask = as_integer(operand);
  // A negative mask keeps its two's complement pattern, so -1 selects all 64 bits.
  if (mask) return static_cast<uint64_t>(*mask);
  // The failed conversion left an exception pending; it must be gone before the operand is tried
  // as a list, or a later result would be returned with an error set.
  PyErr_Clear();
  if (!PyList_Check(operand)) return std::nullopt;
  uint64_t bits = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand); ++i) {
    PyRef position_item = PyRef::borrow(PyList_GET_ITEM(operand, i));
    const int64_t position = NB_TRY(as_integer(position_item.get()));
    if (position < 0) {
      PyErr_Format(PyExc_ValueError, "bit position %lld is negative",
                   static_cast<long long>(position));
      return error_set();
    }
    // Capping at 63 also keeps the shift defined, since shifting a 64-bit value by 64 or more is
    // not. Positions [0, 2] give 1 | 4 = 5, and repeated positions change nothing.
    bits |= uint64_t{1} << (position < 63 ? position : 63);
  }
  return bits;
}

// Compares the selected bits of the value with the mask. For value 6 (110) and mask 5 (101), `set`
// is 4: any-set and any-clear hold, all-set and all-clear do not. With a zero mask the two "all"
// tests hold and the two "any" tests fail.
Fallible<bool> bits_test(Op op, PyObject* value, PyObject* operand) {
  if (!is_numeric(value)) return false;
  const auto v = NB_TRY(exact_integer(value));
  // The mask is parsed even when the value already rules out a match, so a negative position
  // raises for any numeric field value.
  const auto mask = NB_TRY(bit_mask(operand));
  if (!v || !mask) return false;
  const uint64_t set = static_cast<uint64_t>(*v) & *mask;
  switch (op) {
    case Op::BITS_ALL_SET:
      return set == *mask;
    case Op::BITS_ANY_SET:
      return set != 0;
    case Op::BITS_ALL_CLEAR:
      return set == 0;
    default:
      return set != *mask;
  }
}

// --- $regex, $not, $elemMatch ------------------------------------------------------------------

expr::Key k_options("$options");

// The value's type is checked first, so a non-str pattern raises when it meets a str field and is
// passed over for others.
Fallible<bool> regex_matches(PyObject* value, PyObject* operand, long flags) {
  if (!PyUnicode_Check(value)) return false;
  if (!PyUnicode_Check(operand)) return not_instance_error(operand, "str");
  return compile_safe_regex(operand, flags, value);
}

// "$not": holds when some inner operator does not. The inner "$regex" honours the options of the
// "$not" document itself, else those beside it.
Fallible<bool> not_matches(PyObject* value, PyObject* operand, PyObject* doc, PyObject* path,
                           long flags) {
  if (!PyDict_Check(operand)) return false;
  // Nested "$not" documents recurse through match_operators, and the guard turns excessive depth
  // into an error.
  NestingGuard depth(" while matching $not");
  if (!depth.ok()) return error_set();
  if (NB_TRY(expr::option(operand, k_options))) flags = NB_TRY(options_flags(operand));
  DictWalk walk(operand);
  PyRef name, inner;
  while (NB_TRY(walk.next(&name, &inner))) {
    if (!PyUnicode_Check(name.get())) return not_instance_error(name.get(), "str");
    // The inner operators are joined by "and", so one failure is enough to negate the whole. For
    // {"$gt": 3, "$lt": 10}, 5 satisfies both and gives false, while 12 fails "$lt" and gives
    // true. An inner "$options" reports true and so cannot make "$not" hold; an empty document
    // gives false.
    if (!NB_TRY(match_operators(name.get(), value, inner.get(), doc, path, flags))) return true;
  }
  return false;
}

expr::Key k_value("value");

// True as soon as one element satisfies the operand as a filter; an empty list has no such
// element.
Fallible<bool> elem_match(PyObject* value, PyObject* operand) {
  if (!PyList_Check(value)) return false;
  if (!PyDict_Check(operand)) return not_instance_error(operand, "dict");
  NestingGuard depth(" while matching $elemMatch");
  if (!depth.ok()) return error_set();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    PyRef element = PyRef::borrow(PyList_GET_ITEM(value, i));
    PyRef subject = element;
    // match_filter needs a dict, so any other element is wrapped under the key "value": 7 is
    // tested as {"value": 7}, and {"value": {"$gt": 5}} matches it.
    if (!PyDict_Check(element.get())) {
      subject = NB_TRY(checked(PyDict_New()));
      PyObject* key = k_value.get();
      if (key == nullptr || PyDict_SetItem(subject.get(), key, element.get()) < 0) {
        return error_set();
      }
    }
    if (NB_TRY(match_filter(subject.get(), operand))) return true;
  }
  return false;
}

// --- geometry -----------------------------------------------------------------------------------

Fallible<bool> geo_within(PyObject* value, PyObject* operand) {
  if (!PyDict_Check(operand)) return not_instance_error(operand, "dict");
  // "$centerSphere" wins over "$geometry" when both are present. The operand is parsed before the
  // value, so a malformed one raises whatever the field holds. A value that is no point gives
  // false, and a point exactly on the radius is inside.
  if (auto sphere = NB_TRY(parse_center_sphere(operand))) {
    const auto point = NB_TRY(parse_geojson_point(value));
    return point && distance_from_center(*sphere, *point) <= radius_metres(*sphere);
  }
  if (auto shape = NB_TRY(parse_geo_within_geometry(operand))) {
    const auto point = NB_TRY(parse_geojson_point(value));
    return point && polygon_contains_point(*shape, *point);
  }
  PyErr_SetString(PyExc_ValueError,
                  "$geoWithin requires $centerSphere or $geometry Polygon/MultiPolygon");
  return error_set();
}

Fallible<bool> geo_intersects(PyObject* value, PyObject* operand) {
  if (!PyDict_Check(operand)) return not_instance_error(operand, "dict");
  auto shape = NB_TRY(parse_geo_intersects_geometry(operand));
  if (!shape) {
    PyErr_SetString(PyExc_ValueError, "$geoIntersects requires $geometry Polygon or MultiPolygon");
    return error_set();
  }
  // The field is read as a point, so a document value holding another GeoJSON type gives nullopt
  // and does not match.
  const auto point = NB_TRY(parse_geojson_point(value));
  return point && polygon_contains_point(*shape, *point);
}

}  // namespace

// Gives the rich-comparison code for the six plain comparisons and nullopt for other names. The
// codes carry no rule for None; match_operators adds that itself for the four ordering operators.
std::optional<int> comparison_operator(PyObject* name) {
  static const NameTable<int> comparisons({
      {"$eq", Py_EQ},
      {"$gt", Py_GT},
      {"$gte", Py_GE},
      {"$lt", Py_LT},
      {"$lte", Py_LE},
      {"$ne", Py_NE},
  });
  return comparisons.find(name);
}

// Returns 0 when there is no "$options", so the result can be passed on as flags without a further
// test.
Fallible<long> options_flags(PyObject* operators) {
  PyRef options = NB_TRY(expr::option(operators, k_options));
  if (!options) return 0L;
  if (!PyUnicode_Check(options.get())) return not_instance_error(options.get(), "str");
  return regex_flags_from_options(options.get());
}

// `name` must be a str, which not_matches checks before calling, since the error message formats
// it with %U. `doc` and `path` are needed by "$exists" and are passed on through "$not".
Fallible<bool> match_operators(PyObject* name, PyObject* value, PyObject* operand, PyObject* doc,
                               PyObject* path, long flags) {
  const auto op = operator_of(name);
  if (!op) {
    PyErr_Format(PyExc_ValueError, "unknown query operator: %U", name);
    return error_set();
  }
  switch (*op) {
    case Op::EQ:
      return py_compare(value, operand, Py_EQ);
    case Op::NE:
      return py_compare(value, operand, Py_NE);
    case Op::GT:
      // A None value fails the four ordering operators quietly, where Python would raise
      // TypeError; hence None does not even satisfy "$gte" None. A None operand against another
      // value still goes to Python's comparison.
      return value != Py_None && NB_TRY(py_compare(value, operand, Py_GT));
    case Op::GTE:
      return value != Py_None && NB_TRY(py_compare(value, operand, Py_GE));
    case Op::LT:
      return value != Py_None && NB_TRY(py_compare(value, operand, Py_LT));
    case Op::LTE:
      return value != Py_None && NB_TRY(py_compare(value, operand, Py_LE));
    case Op::IN:
      return membership(value, operand);
    case Op::NIN:
      // NB_TRY takes the error out first, so a failed membership test is returned as an error and
      // not negated into a match.
      return !NB_TRY(membership(value, operand));
    case Op::ALL:
      return all_in(value, operand);
    case Op::SIZE:
      return size_is(value, operand);
    case Op::EXISTS:
      return exists(doc, path, operand);
    case Op::TYPE:
      return type_is(value, operand);
    case Op::MOD:
      return mod_is(value, operand);
    case Op::REGEX:
      return regex_matches(value, operand, flags);
    // Neither entry filters by itself: the options are already in `flags`, and "$near" accepts
    // every value at this point.
    case Op::OPTIONS:
    case Op::NEAR:
      return true;
    case Op::MAX_DISTANCE:
      return false;
    case Op::NOT:
      return not_matches(value, operand, doc, path, flags);
    case Op::ELEM_MATCH:
      return elem_match(value, operand);
    case Op::BITS_ALL_SET:
    case Op::BITS_ANY_SET:
    case Op::BITS_ALL_CLEAR:
    case Op::BITS_ANY_CLEAR:
      return bits_test(*op, value, operand);
    case Op::GEO_WITHIN:
      return geo_within(value, operand);
    case Op::GEO_INTERSECTS:
      return geo_intersects(value, operand);
  }
  // Each enumerator returns above. The switch has no default, which lets a compiler warn when a
  // new Op is left out.
  return false;
}

}  // namespace nimbat::py::match
