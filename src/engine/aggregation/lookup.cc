// $lookup: the equality join (localField/foreignField) and the sub-pipeline join, and the join key
// that both join stages compare values with.
//
// The equality join reads the foreign collection once per stage. When the resolver has an index
// on the foreign field it reads only the documents the index finds for the input's distinct join
// values; otherwise it reads the whole collection and keeps only the documents whose join key one
// of the input's has. Either way the documents are matched by join key through the same hash map,
// in the collection's order, so both reads give the same result.
//
// Both forms count in the run's budget their input, the foreign documents they keep and every
// copy of them they attach (memory_budget.h), and stop between documents when the request must.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bson/codec.h"
#include "engine/aggregation/facet.h"
#include "engine/aggregation/join_internal.h"
#include "engine/aggregation/join_stages.h"
#include "engine/aggregation/memory_budget.h"
#include "engine/expr/doc_stream.h"
#include "engine/expr/expression.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;
using join_internal::require_strings;
using join_internal::string_field;

QueryError resolver_missing() { return QueryError::other("$lookup requires a CollectionResolver"); }

// A joined array is refused once it alone outgrows a document: the stage builds every output
// document in memory, and joins nested in joined pipelines multiply their sizes, so a request of a
// few hundred bytes could otherwise grow the process until the system killed it.
Status<QueryError> check_joined_size(size_t bytes, const std::string& from) {
  if (bytes <= MAX_DOCUMENT_BYTES) return {};
  return fail(QueryError::other("Total size of documents in " + from +
                                " matching the $lookup stage exceeds " +
                                std::to_string(MAX_DOCUMENT_BYTES) + " bytes"));
}

size_t total_bson_size(const std::vector<Document>& docs) {
  size_t total = 0;
  for (const auto& d : docs) total += document_bson_size(d);
  return total;
}

Value array_of(std::vector<Document> docs) {
  bson::Array array;
  array.reserve(docs.size());
  for (auto& d : docs) array.emplace_back(std::move(d));
  return Value(std::move(array));
}

// The stage's input counts in `held`: the stage keeps it and extends it.
Status<QueryError> hold_input(const DocumentList& docs, HeldBytes& held) {
  for (const auto& d : docs) NB_CHECK(held.add(d));
  return {};
}

Result<DocumentList, QueryError> pipeline_lookup(DocumentList docs, const Document& spec,
                                                 const bson::Array& pipeline,
                                                 const PipelineOptions& options) {
  NB_CHECK(require_strings(spec, "$lookup.", {"from", "as"}));
  CollectionResolver* resolver = options.resolver;
  if (!resolver) return fail(resolver_missing());
  const std::string& as = string_field(spec, "as");
  const std::string& from = string_field(spec, "from");
  HeldBytes held(options.budget, "$lookup");
  NB_CHECK(hold_input(docs, held));
  const DocumentList foreign = NB_TRY(collect_held(NB_TRY(resolver->resolve_stream(from)), held));
  const std::vector<Document> stages = stage_documents(pipeline);
  const Value* let_value = spec.get("let");
  const Document* let = let_value ? let_value->as_document() : nullptr;
  if (!let) {
    // Without variables every input document gets the same result, a copy each.
    const uint64_t before = held.held();
    std::vector<Document> results = NB_TRY(run_sub_pipeline(foreign, stages, options, held));
    const uint64_t results_bytes = held.held() - before;
    NB_CHECK(check_joined_size(total_bson_size(results), from));
    Value joined = array_of(std::move(results));
    for (auto& d : docs) {
      NB_CHECK(held.add(results_bytes));
      d.set(as, joined);
    }
    return docs;
  }
  std::vector<std::pair<std::string, Value>> variables;
  for (auto& d : docs) {
    variables.clear();
    for (const auto& entry : *let) {
      variables.emplace_back(entry.key, NB_TRY(eval_expression(entry.value, d)));
    }
    const std::vector<Document> bound = bind_let_variables(stages, variables);
    std::vector<Document> results = NB_TRY(run_sub_pipeline(foreign, bound, options, held));
    NB_CHECK(check_joined_size(total_bson_size(results), from));
    d.set(as, array_of(std::move(results)));
  }
  return docs;
}

// The foreign documents that can match, counted in `held`: through the resolver's index when it
// has one and every input has a value (a missing local value matches foreign documents without
// the field, which an index probe does not find); else the collection read through, keeping only
// the documents whose join key some input has.
Result<DocumentList, QueryError> candidate_documents(
    const DocumentList& docs, std::span<const std::string> local_keys, const std::string& from,
    const std::string& foreign_field, const std::string& local_field, CollectionResolver& resolver,
    HeldBytes& held) {
  std::vector<Value> probes;
  std::unordered_set<std::string_view> distinct;
  bool every_key_present = true;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (local_keys[i].empty()) every_key_present = false;
    if (distinct.insert(local_keys[i]).second && !local_keys[i].empty()) {
      probes.push_back(*read_path_value(docs[i], local_field));
    }
  }
  if (every_key_present) {
    auto probed = NB_TRY(resolver.resolve_equal(from, foreign_field, probes));
    if (probed) {
      for (const auto& f : *probed) NB_CHECK(held.add(f));
      return std::move(*probed);
    }
  }
  if (docs.empty()) return DocumentList();
  DocumentStreamPtr stream = NB_TRY(resolver.resolve_stream(from));
  DocumentList kept;
  while (auto item = stream->next()) {
    if (!*item) return fail(std::move(item->error()));
    NB_CHECK(check_interrupt());
    if (!distinct.contains(lookup_join_key(read_path_value(**item, foreign_field)))) continue;
    NB_CHECK(held.add(**item));
    kept.push_back(std::move(**item));
  }
  return kept;
}

Result<DocumentList, QueryError> equality_lookup(DocumentList docs, const Document& spec,
                                                 const PipelineOptions& options) {
  NB_CHECK(require_strings(spec, "$lookup.", {"from", "localField", "foreignField", "as"}));
  CollectionResolver* resolver = options.resolver;
  if (!resolver) return fail(resolver_missing());
  const std::string& from = string_field(spec, "from");
  const std::string& local_field = string_field(spec, "localField");
  const std::string& foreign_field = string_field(spec, "foreignField");
  const std::string& as = string_field(spec, "as");

  HeldBytes held(options.budget, "$lookup");
  NB_CHECK(hold_input(docs, held));
  std::vector<std::string> local_keys;
  local_keys.reserve(docs.size());
  for (const auto& d : docs) local_keys.push_back(lookup_join_key(read_path_value(d, local_field)));

  const DocumentList foreign = NB_TRY(
      candidate_documents(docs, local_keys, from, foreign_field, local_field, *resolver, held));
  struct Matches {
    std::vector<const Document*> docs;
    size_t bytes = 0;
  };
  std::unordered_map<std::string, Matches> by_key;
  for (const auto& f : foreign) {
    Matches& matches = by_key[lookup_join_key(read_path_value(f, foreign_field))];
    matches.docs.push_back(&f);
    matches.bytes += document_bson_size(f);
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    bson::Array matches;
    if (auto found = by_key.find(local_keys[i]); found != by_key.end()) {
      NB_CHECK(check_joined_size(found->second.bytes, from));
      // Every input document gets its own copies: this is where a join multiplies documents.
      NB_CHECK(held.add(found->second.bytes));
      matches.reserve(found->second.docs.size());
      for (const Document* f : found->second.docs) matches.emplace_back(*f);
    } else {
      NB_CHECK(check_interrupt());
    }
    docs[i].set(as, Value(std::move(matches)));
  }
  return docs;
}

}  // namespace

std::string lookup_join_key(const bson::Value* value) {
  if (!value) return {};
  std::vector<uint8_t> bytes;
  if (!bson::append_element("", *value, bytes)) return {};
  // The document's length prefix and terminator follow from the element, so the element's bytes
  // alone identify the document {"": value}.
  return std::string(bytes.begin(), bytes.end());
}

Result<DocumentList, QueryError> run_lookup_stage(DocumentList docs, const bson::Value& spec,
                                                  const PipelineOptions& options) {
  const auto* d = spec.as_document();
  if (!d) return fail(QueryError::invalid_stage("$lookup requires document"));
  const Value* pipeline = d->get("pipeline");
  if (pipeline && pipeline->is<bson::Array>()) {
    return pipeline_lookup(std::move(docs), *d, pipeline->as<bson::Array>(), options);
  }
  return equality_lookup(std::move(docs), *d, options);
}

}  // namespace nimbat::engine
