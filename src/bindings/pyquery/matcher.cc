// The filter matcher on Python documents: the walk over a filter, the logical operators, "$expr",
// "$text", "$comment", and the field condition with its geometry branch. The field operators are
// in field_operators.cc, the geometry operands in geometry.cc.
//
// Nothing is prepared or cached: each call walks the filter as it is now, so a caller that keeps
// a filter (CompiledQuery) sees later changes to it, and a malformed entry is reported only when
// the walk reaches it.
#include "bindings/pyquery/expr_internal.h"
#include "bindings/pyquery/matcher_internal.h"
#include "bindings/values/paths.h"

namespace nimbat::py {

namespace match {

namespace {

enum class TopLevel { FIELD, OR, AND, NOR, EXPR, TEXT, COMMENT };

TopLevel top_level_kind(PyObject* key) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
  if (n < 3 || n > 8 || PyUnicode_READ_CHAR(key, 0) != '$') return TopLevel::FIELD;
  const auto text = name_view(key);
  if (!text) return TopLevel::FIELD;
  if (*text == "$or") return TopLevel::OR;
  if (*text == "$and") return TopLevel::AND;
  if (*text == "$nor") return TopLevel::NOR;
  if (*text == "$expr") return TopLevel::EXPR;
  if (*text == "$text") return TopLevel::TEXT;
  if (*text == "$comment") return TopLevel::COMMENT;
  return TopLevel::FIELD;
}

// "$or", "$and", "$nor": a list of filter dicts, all checked before the first is matched.
Fallible<bool> match_clauses(TopLevel kind, PyObject* doc, PyObject* operand) {
  if (!PyList_Check(operand)) return not_instance_error(operand, "list");
  NestingGuard depth(" while matching a filter");
  if (!depth.ok()) return error_set();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand); ++i) {
    PyObject* clause = PyList_GET_ITEM(operand, i);
    if (!PyDict_Check(clause)) return not_instance_error(clause, "dict");
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand); ++i) {
    PyRef clause = PyRef::borrow(PyList_GET_ITEM(operand, i));
    // Matching an earlier clause runs Python code, which may have put anything in the list.
    if (!PyDict_Check(clause.get())) return not_instance_error(clause.get(), "dict");
    const bool matched = NB_TRY(match_filter(doc, clause.get()));
    if (kind == TopLevel::OR && matched) return true;
    if (kind == TopLevel::AND && !matched) return false;
    if (kind == TopLevel::NOR && matched) return false;
  }
  return kind != TopLevel::OR;
}

Fallible<bool> match_expr(PyObject* doc, PyObject* operand) {
  PyRef result = NB_TRY(checked(eval_py_expression(operand, doc)));
  return py_truthy(result.get());
}

// --- $text ---------------------------------------------------------------------------------------

// The characters of the Unicode White_Space property.
bool is_white_space(Py_UCS4 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// str.lower() of a str or subclass (the full Unicode lower-case mapping), as an exact str.
PyObject* lower(PyObject* s) {
  return PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", s);
}

Fallible<std::vector<PyRef>> search_tokens(PyObject* search) {
  PyRef lowered = NB_TRY(checked(lower(search)));
  const int kind = PyUnicode_KIND(lowered.get());
  const void* data = PyUnicode_DATA(lowered.get());
  const Py_ssize_t n = PyUnicode_GET_LENGTH(lowered.get());
  std::vector<PyRef> tokens;
  Py_ssize_t start = 0;
  for (Py_ssize_t i = 0; i <= n; ++i) {
    if (i < n && !is_white_space(PyUnicode_READ(kind, data, i))) continue;
    if (i > start) tokens.push_back(NB_TRY(checked(PyUnicode_Substring(lowered.get(), start, i))));
    start = i + 1;
  }
  return tokens;
}

// Appends every str found in the values of dicts and the items of lists, depth first.
FallibleVoid collect_texts(PyObject* value, PyObject* texts) {
  if (PyUnicode_Check(value)) {
    if (PyList_Append(texts, value) < 0) return error_set();
    return {};
  }
  if (!PyDict_Check(value) && !PyList_Check(value)) return {};
  NestingGuard depth(" while collecting the text of a document");
  if (!depth.ok()) return error_set();
  // Nothing here runs Python code, so the containers cannot change during the walk.
  if (PyDict_Check(value)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(value, &pos, &k, &v)) NB_CHECK(collect_texts(v, texts));
  } else {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      NB_CHECK(collect_texts(PyList_GET_ITEM(value, i), texts));
    }
  }
  return {};
}

expr::Key k_search("$search");

Fallible<bool> match_text(PyObject* doc, PyObject* operand) {
  PyRef search;
  if (PyDict_Check(operand)) {
    search = NB_TRY(expr::option(operand, k_search));
    if (!search || !PyUnicode_Check(search.get())) search = NB_TRY(checked(PyUnicode_New(0, 0)));
  } else {
    search = NB_TRY(checked(PyObject_Str(operand)));
  }
  const auto tokens = NB_TRY(search_tokens(search.get()));
  if (tokens.empty()) return true;
  PyRef texts = NB_TRY(checked(PyList_New(0)));
  NB_CHECK(collect_texts(doc, texts.get()));
  PyRef separator = NB_TRY(checked(PyUnicode_FromString(" ")));
  PyRef joined = NB_TRY(checked(PyUnicode_Join(separator.get(), texts.get())));
  PyRef text = NB_TRY(checked(lower(joined.get())));
  for (const PyRef& token : tokens) {
    const Py_ssize_t at =
        PyUnicode_Find(text.get(), token.get(), 0, PyUnicode_GET_LENGTH(text.get()), 1);
    if (at == -2) return error_set();
    if (at < 0) return false;
  }
  return true;
}

// --- field condition -----------------------------------------------------------------------------

// Which of the keys that change how an operator document is read it holds.
struct ConditionKeys {
  bool options = false;
  bool geo_within = false;
  bool geo_intersects = false;
  bool near = false;
};

// Whether an operator key may be one of those that change how the others are read: "$options"
// and the geometry keys all begin "$g", "$n" or "$o", which most operators do not.
bool changes_reading(PyObject* k) {
  if (PyUnicode_GET_LENGTH(k) < 5 || PyUnicode_READ_CHAR(k, 0) != '$') return false;
  const Py_UCS4 second = PyUnicode_READ_CHAR(k, 1);
  return second == 'g' || second == 'n' || second == 'o';
}

ConditionKeys scan_condition_keys(PyObject* condition) {
  ConditionKeys keys;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  // Only str comparisons: no Python code runs, so the dict cannot change during this pass.
  while (PyDict_Next(condition, &pos, &k, &v)) {
    if (!PyUnicode_Check(k) || !changes_reading(k)) continue;
    const auto text = name_view(k);
    if (!text) continue;
    if (*text == "$options") keys.options = true;
    if (*text == "$geoWithin") keys.geo_within = true;
    if (*text == "$geoIntersects") keys.geo_intersects = true;
    if (*text == "$near" || *text == "$nearSphere") keys.near = true;
  }
  return keys;
}

// The geometry branch of a field condition that was applied, whose own keys the operator step
// then skips.
enum class GeoBranch { NONE, WITHIN, INTERSECTS, NEAR };

struct GeoOutcome {
  GeoBranch branch = GeoBranch::NONE;
  bool holds = true;
};

expr::Key k_geo_within("$geoWithin"), k_geo_intersects("$geoIntersects"), k_geometry("$geometry");

Fallible<PyRef> geo_operand(PyObject* condition, expr::Key& key) {
  PyRef operand = NB_TRY(expr::option(condition, key));
  if (operand && !PyDict_Check(operand.get())) return not_instance_error(operand.get(), "dict");
  return operand;
}

Fallible<GeoOutcome> geometry_branch(PyObject* value, PyObject* condition,
                                     const ConditionKeys& keys) {
  if (keys.geo_within) {
    PyRef within = NB_TRY(geo_operand(condition, k_geo_within));
    if (within) {
      if (auto sphere = NB_TRY(parse_center_sphere(within.get()))) {
        const auto point = NB_TRY(parse_geojson_point(value));
        // Written as "not farther than" so that a NaN distance or radius does not reject.
        const bool holds =
            point && !(distance_from_center(*sphere, *point) > radius_metres(*sphere));
        return GeoOutcome{GeoBranch::WITHIN, holds};
      }
      if (NB_TRY(expr::option(within.get(), k_geometry))) {
        auto shape = NB_TRY(parse_geo_within_geometry(within.get()));
        const auto point = NB_TRY(parse_geojson_point(value));
        return GeoOutcome{GeoBranch::WITHIN,
                          shape && point && polygon_contains_point(*shape, *point)};
      }
    }
  }
  if (keys.geo_intersects) {
    PyRef intersects = NB_TRY(geo_operand(condition, k_geo_intersects));
    if (intersects && NB_TRY(expr::option(intersects.get(), k_geometry))) {
      auto shape = NB_TRY(parse_geo_intersects_geometry(intersects.get()));
      const auto point = NB_TRY(parse_geojson_point(value));
      return GeoOutcome{GeoBranch::INTERSECTS,
                        shape && point && polygon_contains_point(*shape, *point)};
    }
  }
  if (keys.near) {
    if (auto near = NB_TRY(parse_near_operand(condition))) {
      const auto point = NB_TRY(parse_geojson_point(value));
      if (!point) return GeoOutcome{GeoBranch::NEAR, false};
      const double d =
          haversine_distance_m(near->center.lon, near->center.lat, point->lon, point->lat);
      const double max = near->max_distance.value_or(NEAR_DEFAULT_MAX_DISTANCE);
      const bool holds = !(d > max) && !(near->min_distance && d < *near->min_distance);
      return GeoOutcome{GeoBranch::NEAR, holds};
    }
  }
  return GeoOutcome{};
}

bool skipped_by(GeoBranch branch, PyObject* name) {
  if (branch == GeoBranch::NONE) return false;
  auto is = [name](const char* text) { return PyUnicode_CompareWithASCIIString(name, text) == 0; };
  switch (branch) {
    case GeoBranch::WITHIN:
      return is("$geoWithin");
    case GeoBranch::INTERSECTS:
      return is("$geoIntersects");
    case GeoBranch::NEAR:
      return is("$near") || is("$nearSphere") || is("$maxDistance") || is("$minDistance");
    case GeoBranch::NONE:
      break;
  }
  return false;
}

// The outcome of a field condition that is an equality, or one comparison operator, between an
// exact str, int or float field value and the same kind of operand; nullopt for any other. These
// run no Python code, so the field value is looked at without taking a reference to it (over a
// scan of many documents, that spares writing to every value's reference count).
std::optional<bool> quick_condition(PyObject* value, PyObject* condition) {
  if (!PyDict_Check(condition)) return py_values_detail::compare_exact(value, condition, Py_EQ);
  if (PyDict_GET_SIZE(condition) != 1) return std::nullopt;
  Py_ssize_t pos = 0;
  PyObject *name, *operand;
  PyDict_Next(condition, &pos, &name, &operand);
  if (!PyUnicode_Check(name)) return std::nullopt;
  const auto op = comparison_operator(name);
  if (!op) return std::nullopt;
  if (value == Py_None && *op != Py_EQ && *op != Py_NE) return false;
  return py_values_detail::compare_exact(value, operand, *op);
}

Fallible<bool> match_field(PyObject* doc, PyObject* path, PyObject* condition) {
  if (PyDict_Check(doc) && is_plain_key(path)) {
    PyObject* peeked = PyDict_GetItemWithError(doc, path);
    if (peeked == nullptr && PyErr_Occurred()) return error_set();
    if (auto quick = quick_condition(peeked ? peeked : Py_None, condition)) return *quick;
  }
  PyRef value = NB_TRY(checked(get_path(doc, path)));
  if (!PyDict_Check(condition)) return py_compare(value.get(), condition, Py_EQ);
  return match_condition(doc, path, value.get(), condition);
}

}  // namespace

Fallible<bool> match_condition(PyObject* doc, PyObject* path, PyObject* value,
                               PyObject* condition) {
  if (PyDict_GET_SIZE(condition) == 1) {
    // The common condition of one operator: when it is not one that changes how the others are
    // read, it is the whole condition.
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    PyDict_Next(condition, &pos, &k, &v);
    if (PyUnicode_Check(k) && !changes_reading(k)) {
      PyRef name = PyRef::borrow(k), operand = PyRef::borrow(v);
      return match_operators(name.get(), value, operand.get(), doc, path, 0);
    }
  }
  const ConditionKeys keys = scan_condition_keys(condition);
  const long flags = keys.options ? NB_TRY(options_flags(condition)) : 0;
  GeoOutcome geo;
  if (keys.geo_within || keys.geo_intersects || keys.near) {
    geo = NB_TRY(geometry_branch(value, condition, keys));
    if (!geo.holds) return false;
  }
  DictWalk walk(condition);
  PyRef name, operand;
  while (NB_TRY(walk.next(&name, &operand))) {
    if (!PyUnicode_Check(name.get())) return not_instance_error(name.get(), "str");
    if (skipped_by(geo.branch, name.get())) continue;
    if (!NB_TRY(match_operators(name.get(), value, operand.get(), doc, path, flags))) return false;
  }
  return true;
}

}  // namespace match

// Nesting is bounded where the matcher recurses ($and, $or, $nor, $elemMatch, $not); a call from
// Python code (a comparison hook calling a predicate) goes through the interpreter's own limit.
Fallible<bool> match_filter(PyObject* doc, PyObject* filter) {
  DictWalk walk(filter);
  PyRef key, operand;
  while (NB_TRY(walk.next(&key, &operand))) {
    if (!PyUnicode_Check(key.get())) return not_instance_error(key.get(), "str");
    bool holds = true;
    switch (const auto kind = match::top_level_kind(key.get())) {
      case match::TopLevel::FIELD:
        holds = NB_TRY(match::match_field(doc, key.get(), operand.get()));
        break;
      case match::TopLevel::OR:
      case match::TopLevel::AND:
      case match::TopLevel::NOR:
        holds = NB_TRY(match::match_clauses(kind, doc, operand.get()));
        break;
      case match::TopLevel::EXPR:
        holds = NB_TRY(match::match_expr(doc, operand.get()));
        break;
      case match::TopLevel::TEXT:
        holds = NB_TRY(match::match_text(doc, operand.get()));
        break;
      case match::TopLevel::COMMENT:
        break;
    }
    if (!holds) return false;
  }
  return true;
}

}  // namespace nimbat::py
