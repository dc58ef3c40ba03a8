#include "engine/index/key_ranges.h"

#include <algorithm>

#include "bson/raw.h"
#include "engine/index/key_encoding.h"
#include "engine/index/key_order.h"
#include "engine/index/number_order.h"

namespace nimbat::engine {

namespace {

using bson::Kind;
using bson::Value;
using namespace key_order;

// One way a leading part can hold a value equal to the query's: the part's whole bytes, or only
// its first bytes (then every part that begins with them, and no later part can be added).
struct Alternative {
  std::string bytes;
  bool complete = true;
};

void invert(std::string& s) {
  for (char& c : s) c = static_cast<char>(~c);
}

// Values whose matcher equality reaches past their own part: a Decimal128 (equal to numbers), a
// Symbol (equal to the string of its text), Null and Undefined (equal to each other). Inside a
// document, an array or a code's scope they make the whole container's bytes unpredictable. So
// does any number or string there: a stored Decimal128 element equals a number but is encoded
// under its own tag, and a stored Symbol equals a string.
bool holds_loosely_equal_kind(const Value& v, int depth) {
  if (depth > bson::MAX_NESTING_DEPTH) return true;
  auto any_field = [depth](const bson::Document& doc) {
    for (const auto& f : doc) {
      if (holds_loosely_equal_kind(f.value, depth + 1)) return true;
    }
    return false;
  };
  switch (v.kind()) {
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Double:
    case Kind::String:
      return depth > 1;
    case Kind::Decimal128:
    case Kind::Symbol:
    case Kind::Undefined:
    case Kind::Null:
      return true;
    case Kind::Document:
      return any_field(v.as<bson::Document>());
    case Kind::JavaScriptCodeWithScope:
      return any_field(v.as<bson::JavaScriptCodeWithScope>().scope);
    case Kind::Array:
      for (const auto& e : v.as<bson::Array>()) {
        if (holds_loosely_equal_kind(e, depth + 1)) return true;
      }
      return false;
    default:
      return false;
  }
}

Result<std::vector<Alternative>, EngineError> alternatives(const Value& v, bool descending,
                                                           const Collation* collation) {
  std::vector<Alternative> alts;
  auto add = [&](std::string bytes, bool complete) {
    if (descending) invert(bytes);
    alts.push_back({std::move(bytes), complete});
  };
  auto tag_only = [&](uint8_t tag) { add(std::string(1, static_cast<char>(tag)), false); };
  auto decimal = [&](const DecimalNumber& n) {
    std::string s(1, static_cast<char>(TAG_DECIMAL));
    append_decimal(n, s);
    add(std::move(s), true);
  };
  auto whole_of = [&](const Value& value, const Collation* c) -> Result<void, EngineError> {
    alts.push_back({NB_TRY(encode_key_part(&value, descending, c)), true});
    return {};
  };

  switch (v.kind()) {
    case Kind::Null:
    case Kind::Undefined:
      // One value to the matcher, stored under two tags.
      NB_TRY(whole_of(Value(bson::Null{}), nullptr));
      NB_TRY(whole_of(Value(bson::Undefined{}), nullptr));
      break;
    case Kind::Int32:
    case Kind::Int64:
      // A binary number equals the others of its value (they share its bytes) and the
      // Decimal128 of its value.
      NB_TRY(whole_of(v, nullptr));
      decimal(decimal_of(v.is<int32_t>() ? v.as<int32_t>() : v.as<int64_t>()));
      break;
    case Kind::Double:
      NB_TRY(whole_of(v, nullptr));
      if (auto n = decimal_of_double_if_representable(v.as<double>())) decimal(*n);
      break;
    case Kind::Decimal128: {
      const DecimalNumber n = decimal_of(v.as<bson::Decimal128>());
      decimal(n);
      // The binary number of exactly its value, if there is one.
      if (auto i = int64_of(n)) {
        NB_TRY(whole_of(Value(*i), nullptr));
      } else if (auto d = double_of(n)) {
        NB_TRY(whole_of(Value(*d), nullptr));
      }
      break;
    }
    case Kind::String:
    case Kind::Symbol: {
      // A String and a Symbol of one text are equal; only a String's part takes the collation.
      const std::string& text =
          v.is<std::string>() ? v.as<std::string>() : v.as<bson::Symbol>().value;
      NB_TRY(whole_of(Value(text), collation));
      NB_TRY(whole_of(Value(bson::Symbol{text}), nullptr));
      break;
    }
    case Kind::Document:
    case Kind::Array:
    case Kind::JavaScriptCodeWithScope:
      if (holds_loosely_equal_kind(v, 1)) {
        tag_only(tag_of(v));
      } else {
        NB_TRY(whole_of(v, nullptr));
      }
      break;
    default:
      // Booleans, ObjectIds, dates, Binary, Timestamps, regexes, code, DbPointers, MinKey and
      // MaxKey: equal only to values of the same bytes.
      NB_TRY(whole_of(v, nullptr));
      break;
  }
  return alts;
}

bool end_before(const KeyRange& a, const KeyRange& b) {
  if (a.end_unbounded) return false;
  if (b.end_unbounded) return true;
  return a.end < b.end;
}

}  // namespace

bool KeyRange::contains(std::string_view row_key) const {
  return row_key >= std::string_view(start) && (end_unbounded || row_key < std::string_view(end));
}

std::vector<KeyRange> merge_key_ranges(std::vector<KeyRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const KeyRange& a, const KeyRange& b) { return a.start < b.start; });
  std::vector<KeyRange> merged;
  for (auto& r : ranges) {
    if (!merged.empty()) {
      KeyRange& last = merged.back();
      if (last.end_unbounded || r.start <= last.end) {
        if (end_before(last, r)) {
          last.end = std::move(r.end);
          last.end_unbounded = r.end_unbounded;
        }
        continue;
      }
    }
    merged.push_back(std::move(r));
  }
  return merged;
}

std::optional<KeyRange> intersect_key_ranges(const KeyRange& a, const KeyRange& b) {
  KeyRange r;
  r.start = std::max(a.start, b.start);
  if (a.end_unbounded && b.end_unbounded) {
    r.end_unbounded = true;
  } else if (a.end_unbounded) {
    r.end = b.end;
  } else if (b.end_unbounded) {
    r.end = a.end;
  } else {
    r.end = std::min(a.end, b.end);
  }
  if (!r.end_unbounded && r.start >= r.end) return std::nullopt;
  return r;
}

std::optional<std::string> prefix_successor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<uint8_t>(s.back()) == 0xFF) s.pop_back();
  if (s.empty()) return std::nullopt;
  s.back() = static_cast<char>(static_cast<uint8_t>(s.back()) + 1);
  return s;
}

KeyRange prefix_range(std::string_view prefix) {
  KeyRange r;
  r.start = std::string(prefix);
  if (auto end = prefix_successor(prefix)) {
    r.end = std::move(*end);
  } else {
    r.end_unbounded = true;
  }
  return r;
}

Result<std::vector<KeyRange>, EngineError> equality_ranges(const bson::Document& keys,
                                                           std::span<const Value> values,
                                                           const Collation* collation) {
  // Leading-part prefixes built so far; an incomplete one takes no further parts.
  std::vector<Alternative> prefixes{{std::string(), true}};
  size_t n = std::min(values.size(), keys.size());
  for (size_t i = 0; i < n; ++i) {
    auto alts =
        NB_TRY(alternatives(values[i], is_descending_direction(keys.at(i).value), collation));
    std::vector<Alternative> next;
    for (auto& p : prefixes) {
      if (!p.complete) {
        next.push_back(std::move(p));
        continue;
      }
      for (const auto& a : alts) next.push_back({p.bytes + a.bytes, a.complete});
    }
    prefixes = std::move(next);
  }
  std::vector<KeyRange> ranges;
  ranges.reserve(prefixes.size());
  for (const auto& p : prefixes) ranges.push_back(prefix_range(p.bytes));
  return merge_key_ranges(std::move(ranges));
}

Result<KeyRange, EngineError> part_interval_range(std::string_view prefix,
                                                  const std::optional<PartBound>& lower,
                                                  const std::optional<PartBound>& upper,
                                                  bool descending, const Collation* collation) {
  // In byte order a descending field's values run from the highest to the lowest.
  const std::optional<PartBound>& first = descending ? upper : lower;
  const std::optional<PartBound>& last = descending ? lower : upper;
  KeyRange r;
  if (first) {
    std::string key =
        std::string(prefix) + NB_TRY(encode_key_part(first->value, descending, collation));
    if (first->inclusive) {
      r.start = std::move(key);
    } else if (auto s = prefix_successor(key)) {
      r.start = std::move(*s);
    } else {
      return KeyRange{key, key, false};  // nothing sorts after it
    }
  } else {
    r.start = std::string(prefix);
  }
  std::optional<std::string> end;
  if (last) {
    std::string key =
        std::string(prefix) + NB_TRY(encode_key_part(last->value, descending, collation));
    end = last->inclusive ? prefix_successor(key) : std::optional<std::string>(std::move(key));
  } else {
    end = prefix_successor(prefix);
  }
  if (end) {
    r.end = std::move(*end);
  } else {
    r.end_unbounded = true;
  }
  return r;
}

}  // namespace nimbat::engine
