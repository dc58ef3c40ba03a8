/*
 * Answers a $text filter in one pass over the collection. The search text is cut into tokens once
 * and the other filter entries are compiled once. Each streamed document must then have an `_id`
 * of a listed kind, hold the tokens and pass the other entries, in that order, so a matcher error
 * surfaces only for a document that got through the earlier tests. A filter without usable search
 * text goes whole to scan_collection.
 */
#include "engine/planner/text_index.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/planner/executor.h"
#include "engine/query/matcher.h"
#include "engine/query/text_tokenizer.h"
#include "engine/values/document_keys.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

// The result points into `filter`, which must outlive it.
const std::string* search_text(const bson::Document& filter) {
  const bson::Value* text = filter.get("$text");
  if (!text) return nullptr;
  if (const std::string* s = text->as_string()) return s;
  const bson::Document* d = text->as_document();
  const bson::Value* search = d ? d->get("$search") : nullptr;
  return search ? search->as_string() : nullptr;
}

// Only these `_id` kinds give a document a place in the token lists.
bool has_listed_id(const bson::Document& doc) {
  const bson::Value* id = doc.get("_id");
  return id && (id->is<bson::ObjectId>() || id->is<std::string>() || id->is<int32_t>() ||
                id->is<int64_t>());
}

// The tokens of all the fields share one set, so a search for two tokens is met when each stands
// in a different field.
bool holds_every_token(const bson::Document& doc, const std::vector<std::string>& fields,
                       const std::vector<std::string>& wanted) {
  std::unordered_set<std::string> tokens;
  for (const auto& path : fields) {
    const bson::Value* v = get_path_value(doc, path);
    const std::string* s = v ? v->as_string() : nullptr;
    if (!s) continue;
    for (auto& token : text_tokenize(*s)) tokens.insert(std::move(token));
  }
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const std::string& t) { return tokens.contains(t); });
}

}  // namespace

Result<std::vector<bson::Document>, EngineError> search_text_index(
    const Collection& collection, const bson::Document& filter,
    const std::vector<std::string>& text_fields) {
  const std::string* text = search_text(filter);
  if (!text) return scan_collection(collection, filter);
  const std::vector<std::string> wanted = text_tokenize(*text);
  std::vector<bson::Document> out;
  // A search text without tokens finds nothing here, whereas the matcher's own $text test accepts
  // every document then.
  if (wanted.empty()) return out;

  // $text is left out because the matcher would test it again by its own substring rule.
  bson::Document rest;
  for (const auto& entry : filter) {
    if (entry.key != "$text") rest.append(entry.key, entry.value);
  }
  const CompiledFilter rest_filter = CompiledFilter::compile(rest);

  auto stream = collection_scan_stream(collection, bson::Document());
  while (auto doc = NB_TRY(stream->next())) {
    // The key itself is dropped: the call makes an `_id` without key text end the search with an
    // error.
    NB_TRY(id_to_key_string(*doc));
    if (!has_listed_id(*doc)) continue;
    if (!holds_every_token(*doc, text_fields, wanted)) continue;
    auto matched = rest_filter.matches(*doc);
    if (!matched) return fail(EngineError::query(std::move(matched).error()));
    if (*matched) out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace nimbat::engine
