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
      return !(d == 0.0);
    }
    default:
      return std::nullopt;
  }
}

void append_element(std::vector<uint8_t>& out, const bson::RawElement& element) {
  out.push_back(static_cast<uint8_t>(element.kind));
  out.insert(out.end(), element.key.begin(), element.key.end());
  out.push_back(0);
  out.insert(out.end(), element.value.begin(), element.value.end());
}

}  // namespace

std::optional<RawProjection> RawProjection::parse(const bson::RawDocument& spec) {
  RawProjection projection;
  std::set<std::string, std::less<>> named;
  std::optional<bool> id_kept;
  size_t entries = 0;
  bson::RawIterator it = spec.iter();
  while (true) {
    auto next = it.next();
    if (!next) return std::nullopt;
    if (!*next) break;
    const bson::RawElement& entry = **next;
    ++entries;
    if (entry.key.empty() || entry.key.find('$') != std::string_view::npos) return std::nullopt;
    if (!named.emplace(entry.key).second) return std::nullopt;
    const std::optional<bool> keep = flag(entry);
    if (!keep) return std::nullopt;
    if (entry.key == "_id") {
      id_kept = keep;
    } else if (*keep) {
      projection.kept_at_.emplace(entry.key, projection.kept_.size());
      projection.kept_.emplace_back(entry.key);
    } else {
      projection.dropped_.emplace(entry.key);
    }
  }
  projection.id_dropped_ = id_kept == false;
  projection.id_only_ = entries == 1 && id_kept == true;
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
  std::vector<uint8_t> out(4);
  out.reserve(doc.size());
  const bool including = id_only_ || !kept_.empty();
  // Kept fields come out in the projection's order, so they are found first and written after.
  std::optional<bson::RawElement> id;
  std::vector<std::optional<bson::RawElement>> found(kept_.size());
  bson::RawIterator it = raw->iter();
  while (true) {
    auto next = it.next();
    if (!next) return std::nullopt;
    if (!*next) break;
    const bson::RawElement& element = **next;
    if (element.key == "_id") {
      if (including) {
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
  const auto length = static_cast<int32_t>(out.size());
  std::memcpy(out.data(), &length, sizeof length);
  return out;
}

}  // namespace nimbat::py
