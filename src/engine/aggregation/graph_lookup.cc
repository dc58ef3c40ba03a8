// $graphLookup: a breadth-first walk from each input document's start values through the foreign
// documents, following connectFromField values to documents whose connectToField holds them.
//
// Values and documents are compared by join key (lookup_join_key). Each walk keeps one set of the
// keys it has seen: the start values' keys and the keys of the whole documents it has taken, so a
// document is taken at most once per input document and every cycle ends. The link index (join
// key of a connectToField value -> foreign positions), the documents' keys and the
// restrictSearchWithMatch verdicts depend only on the foreign documents, so they are worked out
// once per stage: a document the filter refuses is left out of the graph, as no walk may take or
// follow it.
//
// The stage counts in the run's budget its input, the graph (each document and its key) and every
// document a walk takes (memory_budget.h): walks from many inputs through a long chain multiply
// the chain. It stops between the documents it reads and takes when the request must.
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/aggregation/join_internal.h"
#include "engine/aggregation/join_stages.h"
#include "engine/aggregation/memory_budget.h"
#include "engine/expr/expression.h"
#include "engine/query/matcher.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;
using join_internal::require_strings;
using join_internal::string_field;

struct GraphSpec {
  std::string from;
  const Value* start_with = nullptr;
  std::string connect_from;
  std::string connect_to;
  std::string as;
  std::optional<int64_t> max_depth;
  std::optional<std::string> depth_field;
  std::optional<CompiledFilter> restrict_search;
};

Result<GraphSpec, QueryError> parse_graph_spec(const Value& value) {
  const Document* d = value.as_document();
  if (!d) return fail(QueryError::invalid_stage("$graphLookup requires document"));
  NB_CHECK(require_strings(*d, "", {"from"}));
  if (!d->get("startWith")) return fail(QueryError::missing_field("startWith required"));
  NB_CHECK(require_strings(*d, "", {"connectFromField", "connectToField", "as"}));
  GraphSpec spec;
  spec.from = string_field(*d, "from");
  spec.start_with = d->get("startWith");
  spec.connect_from = string_field(*d, "connectFromField");
  spec.connect_to = string_field(*d, "connectToField");
  spec.as = string_field(*d, "as");
  if (const Value* m = d->get("maxDepth")) {
    if (const auto* i = m->get_if<int32_t>()) spec.max_depth = *i;
    if (const auto* l = m->get_if<int64_t>()) spec.max_depth = *l;
  }
  if (const Value* f = d->get("depthField"); f && f->is<std::string>()) {
    spec.depth_field = f->as<std::string>();
  }
  if (const Value* r = d->get("restrictSearchWithMatch")) {
    if (const Document* filter = r->as_document()) {
      spec.restrict_search = CompiledFilter::compile(*filter);
    }
  }
  return spec;
}

// Calls `each` with every value a field holds for linking: each element of an array, or the value
// itself; nothing when the field is missing.
template <class Each>
void for_each_link_value(const Document& doc, const std::string& path, Each&& each) {
  const Value* v = read_path_value(doc, path);
  if (!v) return;
  if (const auto* array = v->as_array()) {
    for (const Value& element : *array) each(element);
  } else {
    each(*v);
  }
}

// The foreign documents a walk may take (those restrictSearchWithMatch accepts; a matcher failure
// refuses the document), with what the walks need of them: the join key of each whole document and
// the link index (join key of a connectToField value -> positions, in foreign order).
struct ForeignGraph {
  DocumentList docs;
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::vector<size_t>> links;
};

// Reads the foreign collection, counting in `held` the documents kept and their keys (a key is
// the document's encoding again).
Result<ForeignGraph, QueryError> build_graph(DocumentStreamPtr foreign, const GraphSpec& spec,
                                             HeldBytes& held) {
  ForeignGraph graph;
  while (auto item = foreign->next()) {
    if (!*item) return fail(std::move(item->error()));
    Document& doc = **item;
    if (spec.restrict_search) {
      NB_CHECK(check_interrupt());
      auto matched = spec.restrict_search->matches(doc);
      if (!matched || !*matched) continue;
    }
    Value whole(std::move(doc));
    std::string key = lookup_join_key(&whole);
    NB_CHECK(held.add(2 * key.size()));
    graph.docs.push_back(std::move(*whole.get_if<Document>()));
    graph.keys.push_back(std::move(key));
  }
  for (size_t i = 0; i < graph.docs.size(); ++i) {
    uint64_t link_bytes = 0;
    for_each_link_value(graph.docs[i], spec.connect_to, [&](const Value& v) {
      std::string key = lookup_join_key(&v);
      link_bytes += key.size();
      graph.links[std::move(key)].push_back(i);
    });
    NB_CHECK(held.add(link_bytes));
  }
  return graph;
}

// One walk from `start`; every document it takes is a copy counted in `held`.
Result<bson::Array, QueryError> walk(const Document& start, const GraphSpec& spec,
                                     const ForeignGraph& graph, HeldBytes& held) {
  Value start_value = NB_TRY(eval_expression(*spec.start_with, start));
  // The start values' keys are kept here; the documents' keys are the graph's.
  std::vector<std::string> start_keys;
  std::unordered_set<std::string_view> seen;
  // Values to follow: the start values, then values inside the graph's documents.
  std::vector<const Value*> start_values;
  std::deque<std::pair<const Value*, int64_t>> queue;
  if (const auto* array = start_value.as_array()) {
    for (const Value& v : *array) start_values.push_back(&v);
  } else {
    start_values.push_back(&start_value);
  }
  start_keys.reserve(start_values.size());
  for (const Value* v : start_values) start_keys.push_back(lookup_join_key(v));
  for (size_t i = 0; i < start_values.size(); ++i) {
    if (seen.insert(start_keys[i]).second) queue.emplace_back(start_values[i], 0);
  }

  bson::Array results;
  while (!queue.empty()) {
    auto [value, depth] = queue.front();
    queue.pop_front();
    if (spec.max_depth && depth > *spec.max_depth) continue;
    NB_CHECK(check_interrupt());
    auto linked = graph.links.find(lookup_join_key(value));
    if (linked == graph.links.end()) continue;
    for (size_t position : linked->second) {
      const Document& doc = graph.docs[position];
      if (!seen.insert(graph.keys[position]).second) continue;
      NB_CHECK(held.add(graph.keys[position].size()));
      Document taken = doc;
      if (spec.depth_field) taken.set(*spec.depth_field, Value(depth));
      results.emplace_back(std::move(taken));
      for_each_link_value(doc, spec.connect_from, [&](const Value& next) {
        if (!seen.contains(lookup_join_key(&next))) queue.emplace_back(&next, depth + 1);
      });
    }
  }
  return results;
}

}  // namespace

Result<DocumentList, QueryError> run_graph_lookup_stage(DocumentList docs, const bson::Value& value,
                                                        const PipelineOptions& options) {
  const GraphSpec spec = NB_TRY(parse_graph_spec(value));
  if (!options.resolver) {
    return fail(QueryError::other("$graphLookup requires a CollectionResolver"));
  }
  HeldBytes held(options.budget, "$graphLookup");
  for (const auto& d : docs) NB_CHECK(held.add(d));
  const ForeignGraph graph =
      NB_TRY(build_graph(NB_TRY(options.resolver->resolve_stream(spec.from)), spec, held));
  for (auto& d : docs) {
    bson::Array results = NB_TRY(walk(d, spec, graph, held));
    d.set(spec.as, Value(std::move(results)));
  }
  return docs;
}

}  // namespace nimbat::engine
