/*
 * Reads a projection into kept and dropped names, then filters a document by copying the stored
 * bytes of the elements that pass. `of_field` unwraps the command's value and hands a document to
 * `parse`, which gives up at the first entry it cannot represent. `apply` changes nothing in the
 * projection and works in one of two modes: when including it collects elements into slots and
 * writes them after the scan, otherwise it writes them as it meets them.
 */
#include "bindings/wire/sessions/raw_projection.h"

#include <cstring>
#include <utility>

namespace nimbat::py {
namespace {

// Whether a projection value keeps its field (true), drops it (false), or is not a plain flag
// (nullopt). Numbers and booleans are read as the dispatcher's truth test reads them: NaN keeps,
// -0.0 drops. A Decimal128 is not a plain flag there (any one keeps), so it is not one here.
std::optional<bool> flag(const bson::RawElement& value) {
  switch (value.kind) {
    case bson::Kind::Boolean:
      return value.as_bool();
    case bson::Kind::Int32:
      return *value.as_int32() != 0;
    case bson::Kind::Int64:
      return *value.as_int64() != 0;
    case bson::Kind::Double: {
      const double d = *value.as_double();
      // NaN equals nothing, so the negated comparison makes it true, while -0.0 equals 0.0 and
      // gives false.
      return !(d == 0.0);
    }
    default:
      return std::nullopt;
  }
}

// Rebuilds the BSON layout of an element: kind byte, key, NUL, value bytes. An Int32 field "a"
// holding 1 comes out as 10 61 00 01 00 00 00 in hex.
void append_element(std::vector<uint8_t>& out, const bson::RawElement& element) {
  out.push_back(static_cast<uint8_t>(element.kind));
  out.insert(out.end(), element.key.begin(), element.key.end());
  out.push_back(0);
  out.insert(out.end(), element.value.begin(), element.value.end());
}

}  // namespace

std::optional<RawProjection> RawProjection::parse(const bson::RawDocument& spec) {
  RawProjection projection;
  // Unset until `_id` is named, which both catches a second `_id` and tells {} from {_id: 1}.
  std::optional<bool> id_kept;
  bson::RawIterator it = spec.iter();
  while (true) {
    auto next = it.next();
    if (!next) return std::nullopt;
    if (!*next) break;
    const bson::RawElement& entry = **next;
    if (entry.key.empty() || entry.key.find('$') != std::string_view::npos) return std::nullopt;
    const std::optional<bool> keep = flag(entry);
    if (!keep) return std::nullopt;
    // A name given twice is the dispatcher's.
    const bool again = entry.key == "_id" ? id_kept.has_value()
                                          : projection.kept_at_.contains(entry.key) ||
                                                projection.dropped_.contains(entry.key);
    if (again) return std::nullopt;
    if (entry.key == "_id") {
      id_kept = keep;
    } else if (*keep) {
      // The map sorts by name, so the position is stored as the value: {b: 1, a: 1} gives b 0 and
      // a 1.
      projection.kept_at_.emplace(entry.key, projection.kept_at_.size());
    } else {
      projection.dropped_.emplace(entry.key);
    }
  }
  // An unset `id_kept` does not equal false, so `_id` is dropped only when the projection says so.
  projection.id_dropped_ = id_kept == false;
  // With {_id: 1, x: 0} this stays false, and `apply` copies every field but x.
  projection.id_only_ =
      id_kept == true && projection.kept_at_.empty() && projection.dropped_.empty();
  return projection;
}

std::optional<std::optional<RawProjection>> RawProjection::of_field(const bson::RawElement& field) {
  if (field.kind == bson::Kind::Null) return std::optional<RawProjection>();
  if (field.kind != bson::Kind::Document) return std::nullopt;
  const std::optional<bson::RawDocument> spec = field.as_document();
  if (!spec) return std::nullopt;
  std::optional<RawProjection> projection = parse(*spec);
  if (!projection) return std::nullopt;
  if (projection->keeps_everything()) return std::optional<RawProjection>();
  return projection;
}

std::optional<std::vector<uint8_t>> RawProjection::apply(std::span<const uint8_t> doc) const {
  auto raw = bson::RawDocument::parse(doc);
  if (!raw) return std::nullopt;
  // Four bytes held for the length, which is known only at the end.
  std::vector<uint8_t> out(4);
  out.reserve(doc.size());
  const bool including = id_only_ || !kept_at_.empty();
  // Kept fields come out in the projection's order, so they are found first and written after.
  std::optional<bson::RawElement> id;
  std::vector<std::optional<bson::RawElement>> found(kept_at_.size());
  bson::RawIterator it = raw->iter();
  while (true) {
    auto next = it.next();
    if (!next) return std::nullopt;
    if (!*next) break;
    const bson::RawElement& element = **next;
    if (element.key == "_id") {
      if (including) {
        // When a stored key repeats, the first one wins here and in the slots below; the other
        // mode copies each repeat.
        if (!id) id = element;
      } else if (!id_dropped_) {
        append_element(out, element);
      }
      continue;
    }
    if (including) {
      auto at = kept_at_.find(element.key);
      if (at != kept_at_.end() && !found[at->second]) found[at->second] = element;
    } else if (!dropped_.contains(element.key)) {
      append_element(out, element);
    }
  }
  if (including) {
    if (id && !id_dropped_) append_element(out, *id);
    for (const std::optional<bson::RawElement>& element : found) {
      if (element) append_element(out, *element);
    }
  }
  out.push_back(0);
  // The length counts its own four bytes and the final NUL, so a document left with no fields is 5
  // bytes long.
  const auto length = static_cast<int32_t>(out.size());
  std::memcpy(out.data(), &length, sizeof length);
  return out;
}

}  // namespace nimbat::py
