/*
 * Reads, sets, removes and takes values at dotted paths, walking one segment at a time. Only
 * reading steps into arrays by position: setting replaces an array on the way by an empty
 * document, and removing or taking stops there. Taking hides the field instead of removing it, and
 * drop_hidden_fields later clears hidden fields at every depth.
 */
#include "engine/values/document_paths.h"

#include <limits>
#include <string>
#include <utility>

namespace nimbat::engine {

namespace {

// Splits off the segment before the next "." (the whole rest when there is none).
std::string_view next_segment(std::string_view& rest, bool& more) {
  // `more` tells a trailing dot from the end of the path: "a." yields "a" with more to come, then
  // an empty segment.
  size_t dot = rest.find('.');
  std::string_view seg = rest.substr(0, dot);
  more = dot != std::string_view::npos;
  rest = more ? rest.substr(dot + 1) : std::string_view();
  return seg;
}

}  // namespace

// Accepts one leading plus sign and leading zeros, so "+3" and "03" are both 3; "", "+" and "-1"
// are no positions.
std::optional<size_t> parse_array_position(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  size_t value = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<size_t>(c - '0');
    // Tested before multiplying, so `value` cannot wrap. With a 64-bit size_t, 1844674407370955161
    // may be followed by 5 but not by 6.
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The pointer returned points into `doc`, so it holds only as long as the document is not changed.
// Null stands for a path that leads nowhere.
const bson::Value* read_path_value(const bson::Document& doc, std::string_view path) {
  bool more = false;
  std::string_view rest = path;
  const bson::Value* cur = doc.get(next_segment(rest, more));
  while (cur && more) {
    std::string_view seg = next_segment(rest, more);
    if (const auto* arr = cur->as_array()) {
      auto pos = parse_array_position(seg);
      // A segment that is no position, or one past the end, sets `cur` to null, which ends the
      // loop.
      cur = pos && *pos < arr->size() ? &(*arr)[*pos] : nullptr;
    } else if (const auto* sub = cur->as_document()) {
      cur = sub->get(seg);
    } else {
      cur = nullptr;
    }
  }
  return cur;
}

bool path_nests_too_deep(std::string_view path) {
  int segments = 1;
  for (char c : path) {
    // A path of exactly MAX_NESTING_DEPTH segments still passes, and an empty path counts as one
    // segment.
    if (c == '.' && ++segments > bson::MAX_NESTING_DEPTH) return true;
  }
  return false;
}

std::string too_deep_path_text(std::string_view what) {
  return std::string(what) + " nests deeper than " + std::to_string(bson::MAX_NESTING_DEPTH) +
         " levels";
}

void set_path_value(bson::Document& doc, std::string_view path, bson::Value value) {
  bson::Document* cur = &doc;
  size_t start = 0;
  // Handles the segments before the last, making each a document; for "a.b.c" those are "a" and
  // "b", and "c" is set after the loop. Without a dot the loop is skipped and `start` stays 0.
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', start)) {
    std::string_view seg = path.substr(start, dot - start);
    bson::Value* v = cur->get_mut(seg);
    if (!v) {
      // Found again by key: reaching the new field by position would drop the document's index
      // of its keys, and every later lookup in a document of many fields would walk them.
      cur->append(std::string(seg), bson::Document());
      v = cur->get_mut(seg);
    } else if (!v->is<bson::Document>()) {
      *v = bson::Document();
    }
    cur = &v->as<bson::Document>();
    start = dot + 1;
  }
  cur->set(path.substr(start), std::move(value));
}

namespace {

// The document that holds the last segment of `path`, and that segment; null when a segment before
// it is missing or is no document.
bson::Document* parent_of(bson::Document& doc, std::string_view path, std::string_view& last) {
  bson::Document* cur = &doc;
  bool more = false;
  std::string_view rest = path;
  last = next_segment(rest, more);
  while (more) {
    bson::Value* v = cur->get_mut(last);
    // Creates nothing on the way. An array is no document here, so "a.0.b" gives null when "a" is
    // an array.
    cur = v != nullptr ? v->get_if<bson::Document>() : nullptr;
    if (cur == nullptr) return nullptr;
    last = next_segment(rest, more);
  }
  return cur;
}

}  // namespace

void remove_path_value(bson::Document& doc, std::string_view path) {
  std::string_view last;
  if (bson::Document* parent = parent_of(doc, path, last)) parent->remove(last);
}

std::optional<bson::Value> take_path_value(bson::Document& doc, std::string_view path) {
  std::string_view last;
  bson::Document* parent = parent_of(doc, path, last);
  if (parent == nullptr) return std::nullopt;
  return parent->hide(last);
}

namespace {

// Recurses together with drop_hidden_fields, so documents inside nested arrays are reached as
// well.
void drop_hidden_in(bson::Value& value) {
  if (auto* sub = value.get_if<bson::Document>()) {
    drop_hidden_fields(*sub);
  } else if (auto* array = value.get_if<bson::Array>()) {
    for (bson::Value& element : *array) drop_hidden_in(element);
  }
}

}  // namespace

void drop_hidden_fields(bson::Document& doc) {
  // This level is cleared first, so the walk below descends only into the fields that remain.
  doc.drop_hidden();
  for (auto& field : doc) drop_hidden_in(field.value);
}

std::optional<bson::Value> document_shift_remove(bson::Document& doc, std::string_view key) {
  return doc.remove(key);
}

}  // namespace nimbat::engine
