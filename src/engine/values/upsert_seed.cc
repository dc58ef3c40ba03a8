#include "engine/values/upsert_seed.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace nimbat::engine {

bson::Document upsert_seed_from_query(const bson::Document& filter) {
  bson::Document seed;
  for (const auto& [name, value] : filter) {
    if (name.starts_with('$')) continue;
    if (const bson::Document* sub = value.as_document()) {
      bool is_operator = false;
      for (const auto& field : *sub) is_operator |= field.key.starts_with('$');
      if (is_operator) continue;
    }
    seed.append(name, value);
  }
  return seed;
}

namespace {

// Orders names as their lists of segments: "." below every other byte, so that the names a name
// is a prefix of ("a.b" of "a") come right after it, before "a-b" or "ab".
bool before_by_segments(std::string_view a, std::string_view b) {
  auto rank = [](char c) { return c == '.' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

}  // namespace

Result<bson::Document, std::string> upsert_seed_document(const bson::Document& filter) {
  const bson::Document flat = upsert_seed_from_query(filter);
  std::vector<std::string_view> names;
  for (const auto& field : flat) names.push_back(field.key);
  std::sort(names.begin(), names.end(), before_by_segments);
  for (size_t i = 1; i < names.size(); ++i) {
    const std::string_view shorter = names[i - 1];
    const std::string_view longer = names[i];
    if (shorter == longer) {
      return fail("cannot infer query fields to set, path '" + std::string(shorter) +
                  "' is matched twice");
    }
    if (longer.starts_with(shorter) && longer[shorter.size()] == '.') {
      return fail("cannot infer query fields to set, both paths '" + std::string(shorter) +
                  "' and '" + std::string(longer) + "' are matched");
    }
  }
  // No name is a part of another: every document on a path is one written here.
  bson::Document seed;
  for (const auto& [name, value] : flat) {
    bson::Document* at = &seed;
    std::string_view rest = name;
    for (size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      const std::string_view segment = rest.substr(0, dot);
      bson::Value* slot = at->get_mut(segment);
      if (slot == nullptr) {
        at->append(std::string(segment), bson::Document());
        slot = &at->at(at->size() - 1).value;
      }
      at = slot->get_if<bson::Document>();
      rest.remove_prefix(dot + 1);
    }
    at->append(std::string(rest), value);
  }
  return seed;
}

}  // namespace nimbat::engine
