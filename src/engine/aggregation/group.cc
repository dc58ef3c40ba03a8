/*
 * Groups documents by the text form of their evaluated "_id" and turns each group into one output
 * document. A builder is made from the stage's spec, takes documents one by one, and then hands
 * out the results. Its mode is fixed at creation: either each group folds values into running
 * totals, or it keeps its members for the accumulators to read at the end. Groups sit in a vector,
 * and a hash map from key text to position finds them.
 */
#include "engine/aggregation/group.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "bson/debug.h"
#include "bson/raw.h"
#include "engine/expr/accumulators.h"
#include "engine/expr/expression.h"
#include "engine/expr/value_text.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {

namespace {

using bson::Value;

// The typed rendering, except that Decimal128 values render by decimal value. Values nested past
// the BSON depth limit render as "..." (decoded documents never nest that deep).
void append_rendering(const Value& v, std::string& out, int depth) {
  if (depth > bson::MAX_NESTING_DEPTH) {
    out += "...";
    return;
  }
  // Containers recurse here instead of going to typed_rendering whole, so that a Decimal128 at any
  // level inside them still reaches its own case.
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

// Expressions whose evaluation cannot fail: field paths, variables and literals. Accumulating
// them as documents arrive can then never report an error in another order than accumulating
// group by group would.
bool cannot_fail(const Value& expr) { return !expr.is<bson::Document>(); }

}  // namespace

// Points into the spec and owns neither name nor expression. An empty running kind means the
// values can only be computed from a group's kept members.
struct GroupBuilder::Accumulator {
  const std::string* name;
  const Value* spec;
  std::optional<RunningKind> running;
  const Value* expr = nullptr;  // the running accumulator's argument
};

struct GroupBuilder::Group {
  Value id;
  size_t size = 0;
  std::vector<bson::Document> members;  // kept unless streaming
  std::vector<RunningValue> running;    // one per accumulator when streaming
};

GroupBuilder::GroupBuilder(GroupBuilder&&) noexcept = default;
GroupBuilder& GroupBuilder::operator=(GroupBuilder&&) noexcept = default;
GroupBuilder::~GroupBuilder() = default;

Result<GroupBuilder, QueryError> GroupBuilder::create(const bson::Value& spec) {
  GroupBuilder b;
  b.id_expr_ = NB_TRY(group_id_expression(spec));
  // Starts true and is only ever cleared, so a spec with nothing but "_id" streams and keeps no
  // documents.
  b.streaming_ = true;
  for (const auto& f : spec.as<bson::Document>()) {
    if (f.key == "_id") continue;
    Accumulator acc{&f.key, &f.value, std::nullopt};
    const auto* d = f.value.as_document();
    if (d && !d->empty()) {
      acc.running = running_kind(d->at(0).key);
      acc.expr = &d->at(0).value;
      // The argument of Count is never evaluated, so its form does not matter. For the other kinds
      // a document argument, as in {$sum: {$add: [...]}}, clears the running kind.
      if (acc.running != RunningKind::Count && !cannot_fail(*acc.expr)) acc.running.reset();
    }
    // One accumulator without a running kind switches the whole builder to keeping members, even
    // for those that have one.
    b.streaming_ &= acc.running.has_value();
    b.accumulators_.push_back(acc);
  }
  return b;
}

Status<QueryError> GroupBuilder::add(bson::Document doc) {
  Value id = NB_TRY(eval_expression(*id_expr_, doc));
  // The size before insertion is the position the new group is about to get, so the push must
  // follow directly. Positions stay valid when the vector grows, where pointers would not.
  auto [it, inserted] = index_.try_emplace(group_key_string(id), groups_.size());
  if (inserted) {
    groups_.push_back(Group{std::move(id), 0, {}, {}});
    if (streaming_) groups_.back().running.resize(accumulators_.size());
  }
  Group& g = groups_[it->second];
  ++g.size;
  if (!streaming_) {
    g.members.push_back(std::move(doc));
    return {};
  }
  for (size_t i = 0; i < accumulators_.size(); ++i) {
    const Accumulator& acc = accumulators_[i];
    // Count needs no value per document; finish passes it the group's size.
    if (*acc.running == RunningKind::Count) continue;
    g.running[i].add(*acc.running, NB_TRY(eval_expression(*acc.expr, doc)));
  }
  return {};
}

Result<std::vector<bson::Document>, QueryError> GroupBuilder::finish(HeldBytes* held) {
  std::vector<bson::Document> out;
  out.reserve(groups_.size());
  // Groups are handed out in the order their keys first appeared; callers must not rely on it.
  for (auto& g : groups_) {
    bson::Document result;
    BuiltDocumentSize size("$group");
    // The size is taken before the move on the next line, which gives up the id.
    NB_CHECK(size.add("_id", g.id));
    result.append("_id", std::move(g.id));
    for (size_t i = 0; i < accumulators_.size(); ++i) {
      const Accumulator& acc = accumulators_[i];
      Value value = streaming_ ? g.running[i].result(*acc.running, g.size)
                               : NB_TRY(compute_accumulator(*acc.spec, g.members));
      NB_CHECK(size.add(*acc.name, value));
      result.append(*acc.name, std::move(value));
    }
    // Frees each group's members once its result is built, so they do not pile up beside the
    // output.
    g.members = {};
    if (held != nullptr) NB_CHECK(held->add(result));
    out.push_back(std::move(result));
  }
  // Both are cleared together because the index holds positions in the vector.
  groups_.clear();
  index_.clear();
  return out;
}

// The prefixes keep kinds apart: the string "null" gives "s:null" while Null gives "null", and the
// string "1" gives "s:1" while the number gives "n:1".
std::string group_key_string(const bson::Value& value) {
  std::string out;
  switch (value.kind()) {
    case bson::Kind::Double:
    case bson::Kind::Int32:
    case bson::Kind::Int64:
      out = "n:" + number_key_text(value);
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

// Wrapping cannot disturb the result, as the low six bits depend only on lower bits. For "a" (97),
// 5381 * 31 + 97 = 166908, whose low six bits are 60.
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
  // The pointer leads into the spec and lives only as long as it does. An "_id" of Null is present
  // and so passes.
  return id;
}

Result<std::vector<bson::Document>, QueryError> run_group_stage(
    std::vector<bson::Document> documents, const bson::Value& spec, HeldBytes* held) {
  GroupBuilder builder = NB_TRY(GroupBuilder::create(spec));
  for (auto& doc : documents) NB_CHECK(builder.add(std::move(doc)));
  // Drops the emptied input vector before finish allocates the output.
  documents = {};
  return builder.finish(held);
}

}  // namespace nimbat::engine
