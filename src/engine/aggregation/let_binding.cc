// Binding $lookup's let variables into the stages of its sub-pipeline.
//
// The stages are rewritten, not evaluated: "$$name" and "$$name.path" are replaced by the value
// they name. A bound value must stay the value it is, whatever it holds, so where the stage would
// read the value in its place as something else it is wrapped:
//   - in expressions (every stage value but filters), a string beginning with "$" would be a field
//     path, a document would be evaluated field by field (or read as an operator), and an array
//     would become an operator's argument list, so these go in as {"$literal": value};
//   - at a field of a filter, a document would be read as operators and a regular expression as a
//     pattern, so these go in as {"$eq": value}; operator arguments take every value as it is.
// All variables are bound in one pass, so text inside a bound value is never bound again.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/aggregation/join_stages.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

using Variables = std::span<const std::pair<std::string, Value>>;

class Binder {
 public:
  explicit Binder(Variables variables) : variables_(variables) {}

  Document stage(const Document& stage) const {
    Document out;
    for (const auto& field : stage) out.append(field.key, stage_value(field.key, field.value));
    return out;
  }

 private:
  enum class Place { Expression, FilterField, Operand };

  // The value a "$$name" or "$$name.path" string stands for, or none when the string names no
  // variable of this binding.
  std::optional<Value> referenced(const std::string& text) const {
    if (!text.starts_with("$$")) return std::nullopt;
    std::string_view reference = std::string_view(text).substr(2);
    const size_t dot = reference.find('.');
    const std::string_view name = reference.substr(0, dot);
    for (const auto& [variable, value] : variables_) {
      if (variable != name) continue;
      if (dot == std::string_view::npos) return value;
      const Document* inner = value.as_document();
      const Value* found = inner ? read_path_value(*inner, reference.substr(dot + 1)) : nullptr;
      return found ? *found : Value(bson::Null{});
    }
    return std::nullopt;
  }

  static Value placed(Value value, Place place) {
    if (place == Place::Expression) {
      const std::string* s = value.as_string();
      if ((s && s->starts_with('$')) || value.is<Document>() || value.is<bson::Array>()) {
        return Value(Document{{"$literal", std::move(value)}});
      }
    } else if (place == Place::FilterField) {
      if (value.is<Document>() || value.is<bson::Regex>()) {
        return Value(Document{{"$eq", std::move(value)}});
      }
    }
    return value;
  }

  Value stage_value(std::string_view key, const Value& value) const {
    const Document* d = value.as_document();
    if (key == "$match" && d) return Value(filter(*d));
    if (!d) return expression(value);
    Document out;
    for (const auto& field : *d) {
      const Value& v = field.value;
      Value bound;
      if ((key == "$lookup" || key == "$unionWith") && field.key == "pipeline" && v.as_array()) {
        bound = stages(*v.as_array());
      } else if (key == "$facet" && v.as_array()) {
        bound = stages(*v.as_array());
      } else if (((key == "$graphLookup" && field.key == "restrictSearchWithMatch") ||
                  (key == "$geoNear" && field.key == "query") ||
                  (key == "$vectorSearch" && field.key == "filter")) &&
                 v.as_document()) {
        bound = Value(filter(*v.as_document()));
      } else {
        bound = expression(v);
      }
      out.append(field.key, std::move(bound));
    }
    return Value(std::move(out));
  }

  Value stages(const bson::Array& array) const {
    bson::Array out;
    out.reserve(array.size());
    for (const Value& element : array) {
      const Document* d = element.as_document();
      out.push_back(d ? Value(stage(*d)) : element);
    }
    return Value(std::move(out));
  }

  Document filter(const Document& filter) const {
    Document out;
    for (const auto& field : filter) {
      const Value& v = field.value;
      Value bound;
      if (field.key == "$expr") {
        bound = expression(v);
      } else if ((field.key == "$and" || field.key == "$or" || field.key == "$nor") &&
                 v.as_array()) {
        bson::Array clauses;
        for (const Value& clause : *v.as_array()) {
          const Document* d = clause.as_document();
          clauses.push_back(d ? Value(this->filter(*d)) : operand(clause));
        }
        bound = Value(std::move(clauses));
      } else if (field.key.starts_with('$')) {
        bound = operand(v);
      } else if (const Document* operators = v.as_document()) {
        bound = Value(operator_document(*operators));
      } else {
        bound = substituted(v, Place::FilterField);
      }
      out.append(field.key, std::move(bound));
    }
    return out;
  }

  // The operators of one filter field: {$gt: x, $not: {...}, $elemMatch: {...}}.
  Document operator_document(const Document& operators) const {
    Document out;
    for (const auto& op : operators) {
      const Document* inner = op.value.as_document();
      if (op.key == "$not" && inner) {
        out.append(op.key, Value(operator_document(*inner)));
      } else if (op.key == "$elemMatch" && inner) {
        out.append(op.key, Value(filter(*inner)));
      } else {
        out.append(op.key, operand(op.value));
      }
    }
    return out;
  }

  // A "$$" string in `place`, or the value unchanged.
  Value substituted(const Value& v, Place place) const {
    if (const std::string* s = v.as_string()) {
      if (auto value = referenced(*s)) return placed(std::move(*value), place);
    }
    return v;
  }

  // An operator's argument: every reference inside it is replaced by the plain value.
  Value operand(const Value& v) const {
    if (const auto* array = v.as_array()) {
      bson::Array out;
      out.reserve(array->size());
      for (const Value& element : *array) out.push_back(operand(element));
      return Value(std::move(out));
    }
    if (const auto* d = v.as_document()) {
      Document out;
      for (const auto& field : *d) out.append(field.key, operand(field.value));
      return Value(std::move(out));
    }
    return substituted(v, Place::Operand);
  }

  Value expression(const Value& v) const {
    if (const auto* array = v.as_array()) {
      bson::Array out;
      out.reserve(array->size());
      for (const Value& element : *array) out.push_back(expression(element));
      return Value(std::move(out));
    }
    if (const auto* d = v.as_document()) {
      // What $literal holds is never read, so nothing in it is bound either.
      if (!d->empty() && d->at(0).key == "$literal") return v;
      Document out;
      for (const auto& field : *d) out.append(field.key, expression(field.value));
      return Value(std::move(out));
    }
    return substituted(v, Place::Expression);
  }

  Variables variables_;
};

}  // namespace

std::vector<bson::Document> bind_let_variables(
    std::span<const bson::Document> stages,
    std::span<const std::pair<std::string, bson::Value>> variables) {
  const Binder binder(variables);
  std::vector<Document> out;
  out.reserve(stages.size());
  for (const auto& stage : stages) out.push_back(binder.stage(stage));
  return out;
}

}  // namespace nimbat::engine
