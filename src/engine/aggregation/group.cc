#include "engine/aggregation/group.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "bson/debug.h"
#include "bson/raw.h"
#include "engine/aggregation/accumulators.h"
#include "engine/aggregation/expression.h"
#include "engine/aggregation/value_order.h"
#include "engine/aggregation/value_text.h"

namespace nimbat::engine {

namespace {

using bson::Value;

// number_text, with a shortcut for the whole numbers that keys mostly are.
void append_number(double d, std::string& out) {
  constexpr double EXACT_INTEGERS = 9007199254740992.0;  // 2^53
  if (d == std::trunc(d) && std::fabs(d) < EXACT_INTEGERS && !(d == 0 && std::signbit(d))) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, r.ptr);
    return;
  }
  out += number_text(d);
}

// The typed rendering, except that Decimal128 values render by decimal value. Values nested past
// the BSON depth limit render as "..." (decoded documents never nest that deep).
void append_rendering(const Value& v, std::string& out, int depth) {
  if (depth > bson::MAX_NESTING_DEPTH) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case bson::Kind::Document: {
      out += "Document({";
      bool first = true;
      for (const auto& f : v.as<bson::Document>()) {
        if (!first) out += ", ";
        first = false;
        out += bson::quote_text(f.key);
        out += ": ";
        append_rendering(f.value, out, depth + 1);
      }
      out += "})";
      return;
    }
    case bson::Kind::Array: {
      out += "Array([";
      bool first = true;
      for (const auto& e : v.as<bson::Array>()) {
        if (!first) out += ", ";
        first = false;
        append_rendering(e, out, depth + 1);
      }
      out += "])";
      return;
    }
    case bson::Kind::Decimal128:
      out += "Decimal128(";
      out += decimal128_value_text(v.as<bson::Decimal128>());
      out += ")";
      return;
    default:
      out += typed_rendering(v);
      return;
  }
}

struct Group {
  Value id;
  std::vector<bson::Document> members;
};

}  // namespace

std::string group_key_string(const bson::Value& value) {
  std::string out;
  switch (value.kind()) {
    case bson::Kind::Double:
      out = "n:";
      append_number(value.as<double>(), out);
      break;
    case bson::Kind::Int32:
      out = "n:";
      append_number(value.as<int32_t>(), out);
      break;
    case bson::Kind::Int64:
      out = "n:";
      append_number(static_cast<double>(value.as<int64_t>()), out);
      break;
    case bson::Kind::String:
      out = "s:" + value.as<std::string>();
      break;
    case bson::Kind::Document:
      out = "doc:";
      append_rendering(value, out, 0);
      break;
    case bson::Kind::Boolean:
      out = value.as<bool>() ? "bool:true" : "bool:false";
      break;
    case bson::Kind::Null:
      out = "null";
      break;
    case bson::Kind::ObjectId:
      out = "oid:" + value.as<bson::ObjectId>().to_hex();
      break;
    default:
      append_rendering(value, out, 0);
      break;
  }
  return out;
}

unsigned group_partition(std::string_view key_text) {
  uint64_t h = 5381;
  for (unsigned char b : key_text) h = h * 31 + b;
  return static_cast<unsigned>(h & 63);
}

Result<const bson::Value*, QueryError> group_id_expression(const bson::Value& spec) {
  const auto* d = spec.as_document();
  if (!d) return fail(QueryError::invalid_stage("$group requires document"));
  const Value* id = d->get("_id");
  if (!id) return fail(QueryError::missing_field("_id required in $group"));
  return id;
}

Result<std::vector<bson::Document>, QueryError> run_group_stage(
    std::vector<bson::Document> documents, const bson::Value& spec) {
  const Value* id_expr = NB_TRY(group_id_expression(spec));
  // Groups are kept in the order their keys first appear; callers must not rely on any order.
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  for (auto& doc : documents) {
    Value id = NB_TRY(eval_expression(*id_expr, doc));
    auto [it, inserted] = index.try_emplace(group_key_string(id), groups.size());
    if (inserted) groups.push_back(Group{std::move(id), {}});
    groups[it->second].members.push_back(std::move(doc));
  }
  documents.clear();
  documents.shrink_to_fit();

  const auto& fields = spec.as<bson::Document>();
  std::vector<bson::Document> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    bson::Document result;
    result.append("_id", std::move(g.id));
    for (const auto& f : fields) {
      if (f.key == "_id") continue;
      result.append(f.key, NB_TRY(compute_accumulator(f.value, g.members)));
    }
    g.members = {};
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace nimbat::engine
