#include "engine/values/document_paths.h"

#include <limits>

namespace nimbat::engine {

namespace {

// An array position: an optional "+" followed by one or more decimal digits that fit a size_t.
std::optional<size_t> parse_position(std::string_view seg) {
  if (!seg.empty() && seg.front() == '+') seg.remove_prefix(1);
  if (seg.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t digit = static_cast<size_t>(c - '0');
    if (v > (std::numeric_limits<size_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Splits off the segment before the next "." (the whole rest when there is none).
std::string_view next_segment(std::string_view& rest, bool& more) {
  size_t dot = rest.find('.');
  std::string_view seg = rest.substr(0, dot);
  more = dot != std::string_view::npos;
  rest = more ? rest.substr(dot + 1) : std::string_view();
  return seg;
}

}  // namespace

const bson::Value* read_path_value(const bson::Document& doc, std::string_view path) {
  bool more = false;
  std::string_view rest = path;
  const bson::Value* cur = doc.get(next_segment(rest, more));
  while (cur && more) {
    std::string_view seg = next_segment(rest, more);
    if (const auto* arr = cur->as_array()) {
      auto pos = parse_position(seg);
      cur = pos && *pos < arr->size() ? &(*arr)[*pos] : nullptr;
    } else if (const auto* sub = cur->as_document()) {
      cur = sub->get(seg);
    } else {
      cur = nullptr;
    }
  }
  return cur;
}

void remove_path_value(bson::Document& doc, std::string_view path) {
  bson::Document* cur = &doc;
  bool more = false;
  std::string_view rest = path;
  std::string_view seg = next_segment(rest, more);
  while (more) {
    bson::Value* v = cur->get_mut(seg);
    if (!v) return;
    cur = v->get_if<bson::Document>();
    if (!cur) return;
    seg = next_segment(rest, more);
  }
  cur->remove(seg);
}

std::optional<bson::Value> document_shift_remove(bson::Document& doc, std::string_view key) {
  return doc.remove(key);
}

}  // namespace nimbat::engine
