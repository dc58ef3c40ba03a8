#include "engine/update/update_paths.h"

#include <algorithm>
#include <utility>

#include "engine/values/document_bytes.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Value;

// Splits off the segment before the next "." (the whole rest when there is none).
std::string_view next_segment(std::string_view& rest, bool& more) {
  const size_t dot = rest.find('.');
  const std::string_view seg = rest.substr(0, dot);
  more = dot != std::string_view::npos;
  rest = more ? rest.substr(dot + 1) : std::string_view();
  return seg;
}

// The bytes Null elements at positions [from, to) take in an encoded array: a type byte, the
// position in decimal and its NUL each.
size_t null_elements_bytes(size_t from, size_t to) {
  size_t bytes = 0;
  size_t digits = 1;
  size_t decade_end = 10;
  while (from < to) {
    while (from >= decade_end) {
      decade_end *= 10;
      ++digits;
    }
    const size_t end = std::min(to, decade_end);
    bytes += (end - from) * (2 + digits);
    from = end;
  }
  return bytes;
}

// The element of `arr` that `seg` names, the array padded with Null up to it.
Result<Value*, std::string> array_slot(bson::Array& arr, std::string_view seg,
                                       std::string_view path, ArrayPadding& padding) {
  const auto pos = parse_array_position(seg);
  if (!pos) {
    return fail("cannot write field '" + std::string(seg) + "' of path '" + std::string(path) +
                "' into an array");
  }
  if (*pos >= arr.size()) {
    if (*pos - arr.size() > MAX_ARRAY_PADDING) {
      return fail("array position " + std::to_string(*pos) + " of path '" + std::string(path) +
                  "' is too far past the end of the array");
    }
    NB_CHECK(padding.reach(arr.size(), *pos));
    arr.resize(*pos + 1);
  }
  return &arr[*pos];
}

bool is_positional_segment(std::string_view seg) {
  return seg == "$" || (seg.starts_with("$[") && seg.ends_with("]"));
}

}  // namespace

Status<std::string> ArrayPadding::reach(size_t size, size_t pos) {
  if (pos <= size) return {};
  // The array's elements take at least what Nulls at their positions would, whatever they hold.
  const size_t array_bytes = null_elements_bytes(0, pos + 1);
  const size_t padded_bytes = bytes_ + null_elements_bytes(size, pos);
  if (array_bytes > MAX_DOCUMENT_BYTES || padded_bytes > MAX_DOCUMENT_BYTES) {
    over_limit_ = true;
    return fail(document_too_large_text(std::max(array_bytes, padded_bytes)));
  }
  bytes_ = padded_bytes;
  return {};
}

Status<std::string> write_update_path(bson::Document& target, std::string_view path, Value value,
                                      ArrayPadding& padding) {
  bson::Document* doc = &target;
  bson::Array* arr = nullptr;
  bool more = false;
  std::string_view rest = path;
  std::string_view seg = next_segment(rest, more);
  while (true) {
    Value* slot = nullptr;
    if (doc != nullptr) {
      if (!more) {
        doc->set(seg, std::move(value));
        return {};
      }
      slot = doc->get_mut(seg);
      if (slot == nullptr) {
        // Found again by key: reaching the new field by position would drop the document's index
        // of its keys, and every later lookup in a document of many fields would walk them.
        doc->append(std::string(seg), bson::Document());
        slot = doc->get_mut(seg);
      }
    } else {
      slot = NB_TRY(array_slot(*arr, seg, path, padding));
      if (!more) {
        *slot = std::move(value);
        return {};
      }
    }
    if (!slot->is<bson::Document>() && !slot->is<bson::Array>()) *slot = bson::Document();
    doc = slot->get_if<bson::Document>();
    arr = slot->get_if<bson::Array>();
    seg = next_segment(rest, more);
  }
}

Status<std::string> check_plain_update_path(std::string_view path) {
  if (path_nests_too_deep(path)) {
    return fail(too_deep_path_text("the update path '" + std::string(path.substr(0, 40)) + "...'"));
  }
  bool more = true;
  std::string_view rest = path;
  while (more) {
    if (is_positional_segment(next_segment(rest, more))) {
      return fail(
          "positional path segments ($, $[] and $[<identifier>]) and array filters are "
          "not supported in update paths: '" +
          std::string(path) + "'");
    }
  }
  return {};
}

bool is_id_path(std::string_view path) { return path == "_id" || path.starts_with("_id."); }

bool path_crosses_array(const bson::Document& doc, std::string_view path) {
  bool more = false;
  std::string_view rest = path;
  const Value* cur = doc.get(next_segment(rest, more));
  while (cur != nullptr && more) {
    const std::string_view seg = next_segment(rest, more);
    if (cur->is<bson::Array>()) return true;
    const auto* sub = cur->as_document();
    cur = sub != nullptr ? sub->get(seg) : nullptr;
  }
  return false;
}

}  // namespace nimbat::engine
