/*
 * Walks a document and a schema document side by side and returns the first broken keyword as a
 * path and a message. check_document_version decides whether a write is checked at all;
 * validate_schema tests the root type and hands over to validate_object. Below that,
 * validate_object, validate_value, check_array and check_schema_combinators call one another, and
 * each descent into validate_value adds one to `depth`, which is what bounds the recursion. No
 * state outlives a call: path and depth travel as arguments. An empty optional means success, so
 * callers pass a violation up as soon as they hold one.
 */
#include "engine/collection/schema_validation.h"

#include <algorithm>
#include <cmath>

#include "bson/debug.h"
#include "engine/query/regex.h"
#include "engine/values/number_format.h"
#include "engine/values/numbers.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {

namespace {

using bson::Value;
using Violation = std::optional<SchemaViolation>;

// Arrays and combinators nest without the document depth check; past this depth any value fails,
// so a schema built in memory cannot exhaust the stack.
constexpr int MAX_WALK_DEPTH = 256;

Violation violation(const std::string& path, std::string message) {
  return SchemaViolation{path, std::move(message)};
}

// The root has the empty path, so its fields get bare names: "" and "a" give "a", then "a" and "b"
// give "a.b". Array positions are appended by check_array instead, without a dot.
std::string child_path(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

// The type definition: "bsonType", else "type".
const Value* type_spec(const bson::Document& schema) {
  // Presence alone decides: a "bsonType" of an unusable kind, such as a number, still hides
  // "type", and the value then gets no type check.
  if (const Value* t = schema.get("bsonType")) return t;
  return schema.get("type");
}

// `spec` must be a string or an array, which both callers test first. Entries that are not strings
// are left out, so ["int", 5, "null"] reads "[int, null]".
std::string type_spec_text(const Value& spec) {
  if (const auto* s = spec.as_string()) return *s;
  std::string out = "[";
  bool first = true;
  for (const Value& e : spec.as<bson::Array>()) {
    const auto* s = e.as_string();
    if (!s) continue;
    if (!first) out += ", ";
    out += *s;
    first = false;
  }
  return out + "]";
}

// Compares the written names only, exactly and without looking at any value. It answers whether
// the schema itself lists "object" or "null".
bool spec_names(const Value& spec, std::string_view name) {
  if (const auto* s = spec.as_string()) return *s == name;
  if (const auto* arr = spec.as_array()) {
    for (const Value& e : *arr) {
      if (const auto* s = e.as_string(); s && *s == name) return true;
    }
  }
  return false;
}

// A limit written as an integer, its fraction dropped.
std::string limit_text(double m) {
  double t = std::trunc(m);
  // Casting a double outside the Int64 range is undefined, so the bounds stay just inside it (the
  // maximum is about 9.22e18). Infinities and NaN fail the comparison too and take the other
  // branch.
  if (t >= -9.2e18 && t <= 9.2e18) return std::to_string(static_cast<int64_t>(t));
  return shortest_number_text(t);
}

// A missing spec, or one that is neither string nor array, accepts every value. In an array one
// matching name is enough; an empty array matches nothing and so refuses every value.
Violation check_type(const Value& value, const Value* spec, const std::string& path) {
  if (!spec) return std::nullopt;
  bool ok;
  if (const auto* s = spec->as_string()) {
    ok = bson_type_matches(value, *s);
  } else if (const auto* arr = spec->as_array()) {
    ok = false;
    for (const Value& e : *arr) {
      if (const auto* s = e.as_string(); s && bson_type_matches(value, *s)) {
        ok = true;
        break;
      }
    }
  } else {
    return std::nullopt;
  }
  if (ok) return std::nullopt;
  return violation(path, "Expected type " + type_spec_text(*spec) + ", got " +
                             std::string(bson_type_name(value)));
}

Violation check_array(const bson::Array& arr, const bson::Document& schema, const std::string& path,
                      int depth) {
  double count = static_cast<double>(arr.size());
  // The comparison uses the limit as given, and only the message drops its fraction: with minItems
  // 2.5, an array of 2 items fails and the text says the minimum is 2.
  if (auto m = number_as_double(schema.get("minItems")); m && count < *m) {
    return violation(
        path, "Array has " + std::to_string(arr.size()) + " items, minimum is " + limit_text(*m));
  }
  if (auto m = number_as_double(schema.get("maxItems")); m && count > *m) {
    return violation(
        path, "Array has " + std::to_string(arr.size()) + " items, maximum is " + limit_text(*m));
  }
  const Value* unique = schema.get("uniqueItems");
  if (unique && unique->is<bool>() && unique->as<bool>() && !arr.empty()) {
    // Every pair is compared, so the cost is quadratic: 1000 distinct items take 499500
    // comparisons. The pair reported has the lowest first index; in [a, b, b, a] that is 0 and 3,
    // not 1 and 2.
    for (size_t i = 0; i < arr.size(); ++i) {
      for (size_t j = i + 1; j < arr.size(); ++j) {
        if (bson_equals(arr[i], arr[j])) {
          return violation(path, "Array items at index " + std::to_string(i) + " and " +
                                     std::to_string(j) + " are not unique");
        }
      }
    }
  }
  const Value* items = schema.get("items");
  if (items && items->as_document() && !arr.empty()) {
    for (size_t i = 0; i < arr.size(); ++i) {
      // One "items" schema applies to every element, and the index goes into the path, so the
      // second element of "tags" is reported as "tags[1]".
      std::string element_path = path + "[" + std::to_string(i) + "]";
      if (auto v = validate_value(arr[i], items->as<bson::Document>(), element_path, depth + 1)) {
        return v;
      }
    }
  }
  return std::nullopt;
}

// Each limit is tested independently, so "minimum" and "exclusiveMinimum" may both be present and
// the stricter one wins. With a limit of 5, the value 5 passes "minimum" but fails
// "exclusiveMinimum". NaN compares false with everything and so breaks none of the four.
Violation check_number(double x, const bson::Document& schema, const std::string& path) {
  std::string xs = shortest_number_text(x);
  if (auto m = number_as_double(schema.get("minimum")); m && x < *m) {
    return violation(path, "Value " + xs + " is less than minimum " + shortest_number_text(*m));
  }
  if (auto m = number_as_double(schema.get("maximum")); m && x > *m) {
    return violation(path, "Value " + xs + " is greater than maximum " + shortest_number_text(*m));
  }
  if (auto m = number_as_double(schema.get("exclusiveMinimum")); m && x <= *m) {
    return violation(path, "Value " + xs + " must be greater than " + shortest_number_text(*m));
  }
  if (auto m = number_as_double(schema.get("exclusiveMaximum")); m && x >= *m) {
    return violation(path, "Value " + xs + " must be less than " + shortest_number_text(*m));
  }
  return std::nullopt;
}

Violation check_string(const std::string& s, const bson::Document& schema,
                       const std::string& path) {
  // Length is counted in bytes, not characters: "é" in UTF-8 counts as 2 towards minLength and
  // maxLength.
  double length = static_cast<double>(s.size());
  if (auto m = number_as_double(schema.get("minLength")); m && length < *m) {
    return violation(path, "String length " + std::to_string(s.size()) +
                               " is less than minLength " + limit_text(*m));
  }
  if (auto m = number_as_double(schema.get("maxLength")); m && length > *m) {
    return violation(
        path, "String length " + std::to_string(s.size()) + " exceeds maxLength " + limit_text(*m));
  }
  const Value* pattern_value = schema.get("pattern");
  const std::string* pattern = pattern_value ? pattern_value->as_string() : nullptr;
  if (!pattern) return std::nullopt;
  // Tested before compiling, so an oversized pattern never reaches the regex compiler.
  if (pattern->size() > SCHEMA_MAX_PATTERN_BYTES) {
    return violation(path, "Pattern too long (" + std::to_string(pattern->size()) + " chars, max " +
                               std::to_string(SCHEMA_MAX_PATTERN_BYTES) + ")");
  }
  auto compiled = CompiledRegex::get(*pattern, "");
  if (!compiled) {
    return violation(path, "Invalid regex pattern '" + *pattern + "': " + compiled.error());
  }
  auto found = (*compiled)->search(s);
  // A search that gives up on its backtracking limit does not count as a match.
  if (found && *found) return std::nullopt;
  return violation(path, "String '" + s + "' does not match pattern '" + *pattern + "'");
}

// The options are tried in order until one is equal. An "enum" that is not an array is ignored,
// while an empty array refuses every value that gets here.
Violation check_enum(const Value& value, const bson::Document& schema, const std::string& path) {
  const Value* options = schema.get("enum");
  const auto* arr = options ? options->as_array() : nullptr;
  if (!arr) return std::nullopt;
  for (const Value& option : *arr) {
    if (bson_equals(value, option)) return std::nullopt;
  }
  return violation(path, "Value " + bson::debug_string(value) + " not in enum");
}

// Must name the same keywords as check_schema_combinators: validate_object returns early when this
// is false, so a combinator missing here would be skipped for the root document.
bool has_combinators(const bson::Document& schema) {
  return schema.contains("allOf") || schema.contains("anyOf") || schema.contains("oneOf") ||
         schema.contains("not");
}

}  // namespace

// Kinds are matched exactly, without numeric conversion: an Int32 is "int" and "number", but
// neither "long" nor "double".
bool bson_type_matches(const Value& value, std::string_view name) {
  using bson::Kind;
  Kind k = value.kind();
  if (name == "double") return k == Kind::Double;
  if (name == "string") return k == Kind::String;
  if (name == "object") return k == Kind::Document;
  if (name == "array") return k == Kind::Array;
  if (name == "bool" || name == "boolean") return k == Kind::Boolean;
  if (name == "null") return k == Kind::Null;
  if (name == "regex") return k == Kind::RegularExpression;
  if (name == "int") return k == Kind::Int32;
  if (name == "long") return k == Kind::Int64;
  if (name == "number") return k == Kind::Double || k == Kind::Int32 || k == Kind::Int64;
  if (name == "date") return k == Kind::DateTime;
  if (name == "binData") return k == Kind::Binary;
  if (name == "objectId") return k == Kind::ObjectId;
  return false;
}

// Every name returned except "unknown" is one that bson_type_matches accepts for the same value;
// keep the two in step, or messages would name types a schema cannot ask for. The wider "number"
// and the alias "boolean" are never returned.
std::string_view bson_type_name(const Value& value) {
  using bson::Kind;
  switch (value.kind()) {
    case Kind::Double:
      return "double";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Document:
      return "object";
    case Kind::Boolean:
      return "bool";
    case Kind::Null:
      return "null";
    case Kind::RegularExpression:
      return "regex";
    case Kind::Int32:
      return "int";
    case Kind::Int64:
      return "long";
    case Kind::Binary:
      return "binData";
    case Kind::ObjectId:
      return "objectId";
    case Kind::DateTime:
      return "date";
    default:
      return "unknown";
  }
}

std::optional<SchemaViolation> validate_schema(const bson::Document& doc,
                                               const bson::Document& schema) {
  if (schema.empty()) return std::nullopt;
  const Value* spec = type_spec(schema);
  // The root is always a document, so it is enough that the spec lists "object". A spec of any
  // other kind is ignored, as in check_type.
  if (spec && (spec->as_string() || spec->as_array()) && !spec_names(*spec, "object")) {
    return violation("", "Expected type " + type_spec_text(*spec) + ", got \"object\"");
  }
  return validate_object(doc, schema, "", 0);
}

std::optional<SchemaViolation> validate_object(const bson::Document& doc,
                                               const bson::Document& schema,
                                               const std::string& path, int depth) {
  if (const Value* required = schema.get("required"); required && required->as_array()) {
    for (const Value& name : required->as<bson::Array>()) {
      const auto* s = name.as_string();
      // Only presence counts: a field holding null satisfies "required". The path reported is that
      // of the absent field, not of the document around it.
      if (s && !doc.contains(*s)) {
        return violation(child_path(path, *s), "Required field '" + *s + "' is missing");
      }
    }
  }
  const Value* properties_value = schema.get("properties");
  const bson::Document* properties = properties_value ? properties_value->as_document() : nullptr;
  if (properties) {
    for (const auto& property : *properties) {
      const Value* field = doc.get(property.key);
      const auto* sub = property.value.as_document();
      // An absent field is skipped, because "required" alone demands presence. The loop follows
      // the schema's order, so that order decides which of several bad fields is reported.
      if (!field || !sub) continue;
      if (auto v = validate_value(*field, *sub, child_path(path, property.key), depth + 1))
        return v;
    }
  }
  const Value* additional = schema.get("additionalProperties");
  // Only the boolean false closes the document, and only next to a "properties" document; without
  // one there is no list to compare with.
  if (properties && additional && additional->is<bool>() && !additional->as<bool>()) {
    for (const auto& field : doc) {
      // Inserts add `_id` before the validator runs, so without this exception a closed schema
      // that does not list `_id` would refuse every insert. The exception holds in nested
      // documents too.
      if (field.key != "_id" && !properties->contains(field.key)) {
        return violation(child_path(path, field.key),
                         "Additional property '" + field.key + "' not allowed");
      }
    }
  }
  // All fields count, `_id` included: {_id: 1, a: 2} has 2 properties.
  double count = static_cast<double>(doc.size());
  if (auto m = number_as_double(schema.get("minProperties")); m && count < *m) {
    return violation(path, "Document has " + std::to_string(doc.size()) +
                               " properties, minimum is " + limit_text(*m));
  }
  if (auto m = number_as_double(schema.get("maxProperties")); m && count > *m) {
    return violation(path, "Document has " + std::to_string(doc.size()) +
                               " properties, maximum is " + limit_text(*m));
  }
  // Leaving here spares schemas without combinators the building of a Value from the whole
  // document, which the combinator check needs as its argument.
  if (!has_combinators(schema)) return std::nullopt;
  return check_schema_combinators(Value(doc), schema, path, depth);
}

std::optional<SchemaViolation> validate_value(const Value& value, const bson::Document& schema,
                                              const std::string& path, int depth) {
  if (depth > MAX_WALK_DEPTH) {
    return violation(path,
                     "Maximum nesting depth (" + std::to_string(SCHEMA_MAX_DEPTH) + ") exceeded");
  }
  const Value* spec = type_spec(schema);
  // A null that the schema's type admits is accepted at once; combinators and "enum" are not
  // applied to it.
  if (value.is<bson::Null>() && spec && spec_names(*spec, "null")) return std::nullopt;
  if (auto v = check_type(value, spec, path)) return v;
  // Combinators come before the keywords of the value's own kind, so when an "allOf" branch and
  // "minimum" both fail, the "allOf" violation is reported.
  if (auto v = check_schema_combinators(value, schema, path, depth)) return v;
  switch (value.kind()) {
    case bson::Kind::Array:
      return check_array(value.as<bson::Array>(), schema, path, depth);
    case bson::Kind::Document:
      // Array elements and combinator branches add to `depth` as well as fields do: in {a: [{}]}
      // the array is at 1 and the inner document at 2. A document at depth 100 is still checked,
      // one at 101 fails.
      if (depth > SCHEMA_MAX_DEPTH) {
        return violation(
            path, "Maximum nesting depth (" + std::to_string(SCHEMA_MAX_DEPTH) + ") exceeded");
      }
      return validate_object(value.as<bson::Document>(), schema, path, depth);
    case bson::Kind::Double:
    case bson::Kind::Int32:
    case bson::Kind::Int64:
      // The dereference relies on the case labels: only the three numeric kinds get here, and each
      // converts to a double.
      if (auto v = check_number(*number_as_double(&value), schema, path)) return v;
      break;
    case bson::Kind::String:
      if (auto v = check_string(value.as<std::string>(), schema, path)) return v;
      break;
    default:
      break;
  }
  return check_enum(value, schema, path);
}

std::optional<SchemaViolation> check_schema_combinators(const Value& value,
                                                        const bson::Document& schema,
                                                        const std::string& path, int depth) {
  if (const Value* all = schema.get("allOf"); all && all->as_array()) {
    const auto& list = all->as<bson::Array>();
    for (size_t i = 0; i < list.size(); ++i) {
      const auto* sub = list[i].as_document();
      if (!sub) continue;
      if (auto v = validate_value(value, *sub, path, depth + 1)) {
        // Prefixes pile up from the inside out, giving for example "allOf[0]: allOf[2]: ..." for
        // nested lists. The index counts skipped entries that are not documents, so it matches the
        // position in the schema.
        v->message = "allOf[" + std::to_string(i) + "]: " + v->message;
        return v;
      }
    }
  }
  // The violations of failed branches are dropped, and the message names only the keyword. An
  // array without any document in it, even an empty one, cannot pass.
  if (const Value* any = schema.get("anyOf"); any && any->as_array()) {
    bool passed = false;
    for (const Value& e : any->as<bson::Array>()) {
      const auto* sub = e.as_document();
      if (sub && !validate_value(value, *sub, path, depth + 1)) {
        passed = true;
        break;
      }
    }
    if (!passed) return violation(path, "Value does not match any schema in anyOf");
  }
  if (const Value* one = schema.get("oneOf"); one && one->as_array()) {
    int passes = 0;
    for (const Value& e : one->as<bson::Array>()) {
      const auto* sub = e.as_document();
      // `passes` grows only when a branch accepts the value, and the second success ends the loop
      // since the verdict is then settled. The message therefore says 0 or 2, where 2 means at
      // least two.
      if (sub && !validate_value(value, *sub, path, depth + 1) && ++passes == 2) break;
    }
    if (passes != 1) {
      return violation(path, "Value must match exactly one schema in oneOf, but matched " +
                                 std::to_string(passes));
    }
  }
  if (const Value* negated = schema.get("not"); negated && negated->as_document()) {
    if (!validate_value(value, negated->as<bson::Document>(), path, depth + 1)) {
      return violation(path, "Value must not match the schema in 'not'");
    }
  }
  return std::nullopt;
}

std::optional<SchemaViolation> check_document_version(const CollectionOptions& options,
                                                      const bson::Document* old_version,
                                                      const bson::Document& new_version) {
  if (!options.validator || options.level == ValidationLevel::Off) return std::nullopt;
  // The old version is validated only under the moderate level, and the null test must come before
  // the dereference because an insert has no old version. If the old document already breaks the
  // validator, the new one is let through unchecked; otherwise it must pass like any other.
  if (options.level == ValidationLevel::Moderate && old_version != nullptr &&
      validate_schema(*old_version, *options.validator)) {
    return std::nullopt;
  }
  return validate_schema(new_version, *options.validator);
}

// The list is kept by hand. A keyword newly checked above must be added here too, or a schema
// using it would not be recognised as one. The match is exact, including case.
bool is_schema_keyword(std::string_view key) {
  static constexpr std::string_view KEYWORDS[] = {
      "bsonType",
      "type",
      "required",
      "properties",
      "additionalProperties",
      "minProperties",
      "maxProperties",
      "allOf",
      "anyOf",
      "oneOf",
      "not",
      "enum",
      "minimum",
      "maximum",
      "exclusiveMinimum",
      "exclusiveMaximum",
      "minLength",
      "maxLength",
      "pattern",
      "items",
      "minItems",
      "maxItems",
      "uniqueItems",
      "title",
      "description",
  };
  return std::find(std::begin(KEYWORDS), std::end(KEYWORDS), key) != std::end(KEYWORDS);
}

}  // namespace nimbat::engine
