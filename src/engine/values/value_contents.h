// The order of values of one kind by their contents, for the kinds that the matcher's order
// (value_compare.h) and the sort order (value_order.h) compare alike. Each function returns -1, 0
// or 1, and 0 only for equal contents, so that no two different values of a kind compare equal.
// The index key encoding writes these kinds so that byte order follows the same order.
#pragma once

#include <cstring>
#include <string_view>

#include "bson/value.h"

namespace nimbat::engine::contents {

// Unsigned bytes, a prefix first.
inline int compare_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (const int c = n ? std::memcmp(a.data(), b.data(), n) : 0) return (c > 0) - (c < 0);
  return (a.size() > b.size()) - (a.size() < b.size());
}

// By length, then subtype, then bytes.
inline int compare_binary(const bson::Binary& a, const bson::Binary& b) {
  if (a.bytes.size() != b.bytes.size()) return a.bytes.size() < b.bytes.size() ? -1 : 1;
  if (a.subtype != b.subtype) return a.subtype < b.subtype ? -1 : 1;
  return compare_bytes(
      std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()),
      std::string_view(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size()));
}

// By time, then increment.
inline int compare_timestamp(const bson::Timestamp& a, const bson::Timestamp& b) {
  if (a.time != b.time) return a.time < b.time ? -1 : 1;
  return (a.increment > b.increment) - (a.increment < b.increment);
}

// By pattern, then options.
inline int compare_regex(const bson::Regex& a, const bson::Regex& b) {
  if (const int c = compare_bytes(a.pattern, b.pattern)) return c;
  return compare_bytes(a.options, b.options);
}

inline int compare_object_id(const bson::ObjectId& a, const bson::ObjectId& b) {
  return compare_bytes(std::string_view(reinterpret_cast<const char*>(a.bytes.data()), 12),
                       std::string_view(reinterpret_cast<const char*>(b.bytes.data()), 12));
}

// By namespace, then the ObjectId.
inline int compare_db_pointer(const bson::DbPointer& a, const bson::DbPointer& b) {
  if (const int c = compare_bytes(a.ns, b.ns)) return c;
  return compare_object_id(a.id, b.id);
}

}  // namespace nimbat::engine::contents
