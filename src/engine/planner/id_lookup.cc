#include "engine/planner/id_lookup.h"

#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "bson/debug.h"
#include "engine/query/matcher.h"
#include "engine/values/decimal_number.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"
#include "engine/values/numbers.h"

namespace nimbat::engine {
namespace {

using bson::Kind;
using bson::Value;

constexpr int DECIMAL_DIGITS = 34;
constexpr int DECIMAL_EXPONENT_MIN = -6176;
constexpr int DECIMAL_EXPONENT_MAX = 6111;

// Key texts that must be read, and key ranges whose every row must be read.
struct Candidates {
  std::set<std::string> texts;
  std::vector<KeyRange> ranges;

  void add(const Value& v) { texts.insert(id_value_to_key_string(v)); }
  void add_prefix(std::string_view prefix) { ranges.push_back(prefix_range(prefix)); }
  // Every key from `first` to `last`, both included.
  void add_span(std::string first, const std::string& last) {
    ranges.push_back(KeyRange{std::move(first), last + '\0', false});
  }
};

// The text Decimal128::to_string gives the finite value `coefficient` x 10^exponent (coefficient
// digits without leading zeros), computed from the digits alone.
std::string decimal_text(bool negative, const std::string& coefficient, int exponent) {
  const int n = static_cast<int>(coefficient.size());
  const int adjusted = exponent + n - 1;
  std::string out = negative ? "-" : "";
  if (exponent <= 0 && adjusted >= -6) {
    if (exponent == 0) return out + coefficient;
    const int frac = -exponent;
    if (n > frac) {
      out.append(coefficient, 0, static_cast<size_t>(n - frac));
      out += '.';
      out.append(coefficient, static_cast<size_t>(n - frac));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(frac - n), '0');
      out += coefficient;
    }
    return out;
  }
  out += coefficient[0];
  if (n > 1) {
    out += '.';
    out.append(coefficient, 1);
  }
  out += adjusted >= 0 ? "E+" : "E-";
  out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
  return out;
}

// The key texts of every Decimal128 whose value is the finite, non-zero `n`: one per cohort (the
// digits followed by 0 .. 34 - n zeros, where the exponent stays in range). The cohorts written
// in plain notation only grow by trailing zeros ("5", "5.0", "5.00" ...), so they are one span
// from the shortest to the longest.
void add_decimal_cohorts(const DecimalNumber& n, Candidates& out) {
  const int digits = static_cast<int>(n.digits.size());
  if (digits > DECIMAL_DIGITS) return;  // no Decimal128 holds this value
  const bool negative = n.cls == DecimalNumber::Negative;
  std::optional<std::string> first_plain, last_plain;
  std::string coefficient = n.digits;
  for (int zeros = 0; digits + zeros <= DECIMAL_DIGITS; ++zeros, coefficient += '0') {
    const int exponent = n.exponent - digits - zeros;
    if (exponent < DECIMAL_EXPONENT_MIN || exponent > DECIMAL_EXPONENT_MAX) continue;
    const int adjusted = exponent + digits + zeros - 1;
    const bool plain = exponent <= 0 && adjusted >= -6;
    if (!plain) {
      out.texts.insert(decimal_text(negative, coefficient, exponent));
    } else if (!first_plain) {
      first_plain = decimal_text(negative, coefficient, exponent);
      last_plain = first_plain;
    } else {
      last_plain.reset();  // the longest is made once, after the loop
    }
  }
  if (!first_plain) return;
  if (last_plain) {
    out.texts.insert(*first_plain);
    return;
  }
  // The longest plain cohort: the most digits the exponent range allows.
  int zeros = DECIMAL_DIGITS - digits;
  while (n.exponent - digits - zeros < DECIMAL_EXPONENT_MIN) --zeros;
  std::string longest = n.digits;
  longest.append(static_cast<size_t>(zeros), '0');
  out.add_span(*first_plain, decimal_text(negative, longest, n.exponent - digits - zeros));
}

// Every number whose value is zero: Int32/Int64 0, Double 0 and -0, and the Decimal128 zeros of
// both signs and every exponent (plain texts down to six places, the rest "0E+n" / "0E-n").
void add_zeros(Candidates& out) {
  for (const char* sign : {"", "-"}) {
    for (int places = 0; places <= 6; ++places) {
      std::string text = std::string(sign) + "0";
      if (places > 0) text += "." + std::string(static_cast<size_t>(places), '0');
      out.texts.insert(std::move(text));
    }
    out.add_prefix(std::string(sign) + "0E");
  }
}

// The Double whose value is exactly that of the number `id` (of value `n`), if there is one.
std::optional<double> equal_double(const Value& id, const DecimalNumber& n) {
  if (const double* d = id.get_if<double>()) return *d;
  if (id.is<int32_t>() || id.is<int64_t>()) {
    const int64_t i = id.is<int32_t>() ? id.as<int32_t>() : id.as<int64_t>();
    const auto d = static_cast<double>(i);
    if (compare_integer_with_double(i, d) == 0) return d;
    return std::nullopt;
  }
  return double_of(n);
}

void add_numbers(const Value& id, Candidates& out) {
  const DecimalNumber n = decimal_of_number(id);
  switch (n.cls) {
    case DecimalNumber::NaN:
      out.add(Value(std::nan("")));
      return;
    case DecimalNumber::NegInfinity:
    case DecimalNumber::PosInfinity: {
      const bool negative = n.cls == DecimalNumber::NegInfinity;
      out.add(Value(negative ? -HUGE_VAL : HUGE_VAL));
      if (auto d = bson::Decimal128::from_string(negative ? "-Infinity" : "Infinity")) {
        out.add(Value(*d));
      }
      return;
    }
    case DecimalNumber::Zero:
      add_zeros(out);
      return;
    default:
      break;
  }
  // Numbers are equal only at the same exact value: the Int64, the Double and the Decimal128
  // cohorts that hold this one.
  add_decimal_cohorts(n, out);
  if (auto i = int64_of(n)) out.add(Value(*i));
  if (auto d = equal_double(id, n)) out.add(Value(*d));
}

// Turns candidate texts into ranges: a text that begins with the previous one (as "5", "5.0",
// "5.00" do) joins its range.
std::vector<KeyRange> candidate_ranges(Candidates c) {
  std::vector<KeyRange> ranges = std::move(c.ranges);
  const std::string* first = nullptr;
  const std::string* last = nullptr;
  auto close = [&] {
    if (first) ranges.push_back(KeyRange{*first, *last + '\0', false});
  };
  for (const std::string& text : c.texts) {
    if (last && text.starts_with(*last)) {
      last = &text;
      continue;
    }
    close();
    first = last = &text;
  }
  close();
  return merge_key_ranges(std::move(ranges));
}

class IdLookupStream final : public MatchStream {
 public:
  IdLookupStream(KeyRowWalker walker, const bson::Document& filter,
                 std::optional<TarnBackend> backend = std::nullopt,
                 std::optional<TableWatch> watch = std::nullopt)
      : walker_(std::move(walker)),
        filter_(CompiledFilter::compile(filter)),
        backend_(std::move(backend)),
        watch_(std::move(watch)) {}

  Result<std::optional<bson::Document>, QueryError> next() override {
    if (watch_) NB_CHECK(watch_->take_failure());
    if (walker_.parked() && backend_ && watch_) {
      // It goes on in a new snapshot, of the collection it began in.
      auto snapshot = std::make_shared<ReadSnapshot>(NB_TRY(backend_->read_snapshot()));
      NB_CHECK(walker_.resume(snapshot));
      NB_CHECK(walker_.reads_snapshot() ? watch_->check(*snapshot) : watch_->check(*backend_));
    }
    while (NB_TRY(walker_.advance())) {
      const std::optional<ByteView> value = walker_.value_view();
      if (!value) {
        return fail(EngineError(BackendError::not_found(std::string(CURSOR_NOT_POSITIONED))));
      }
      ReadTally::count_document();
      bson::Document doc = NB_TRY(document_from_bytes(*value));
      auto matched = filter_.matches(doc);
      if (!matched) return fail(EngineError::query(std::move(matched).error()));
      if (*matched) return doc;
    }
    return std::nullopt;
  }

  // The rows are the documents: the walker alone holds storage, and reads a new snapshot when it
  // goes on.
  bool park() override { return walker_.park(); }

 private:
  KeyRowWalker walker_;
  CompiledFilter filter_;
  std::optional<TarnBackend> backend_;  // where a parked stream reads its next snapshot
  std::optional<TableWatch> watch_;
};

}  // namespace

const bson::Value* id_equality_operand(const bson::Document& filter) {
  const Value* id = filter.get("_id");
  // A BSON regex on its own is a pattern match, not an equality.
  if (id == nullptr || id->is<bson::Regex>()) return nullptr;
  if (const bson::Document* ops = id->as_document()) {
    if (ops->size() != 1 || ops->at(0).key != "$eq") return nullptr;
    return &ops->at(0).value;
  }
  return id;
}

std::vector<KeyRange> id_equality_key_ranges(const Value& id) {
  Candidates c;
  switch (id.kind()) {
    case Kind::Double:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Decimal128:
      add_numbers(id, c);
      break;
    case Kind::String:
    case Kind::Symbol: {
      const std::string& text =
          id.is<std::string>() ? id.as<std::string>() : id.as<bson::Symbol>().value;
      c.add(Value(text));
      c.add(Value(bson::Symbol{text}));
      break;
    }
    case Kind::Null:
    case Kind::Undefined:
      c.add(Value(bson::Null{}));
      c.add(Value(bson::Undefined{}));
      break;
    case Kind::Document: {
      const auto& doc = id.as<bson::Document>();
      if (doc.empty()) {
        c.add(id);
      } else {
        c.add_prefix("Document({" + bson::quote_text(doc.at(0).key) + ": ");
      }
      break;
    }
    case Kind::Array:
      if (id.as<bson::Array>().empty()) {
        c.add(id);
      } else {
        c.add_prefix("Array([");
      }
      break;
    case Kind::JavaScriptCodeWithScope:
      // Scopes equal to this one may hold their numbers in other kinds: every scope of the code.
      c.add_prefix("JavaScriptCodeWithScope { code: " +
                   bson::quote_text(id.as<bson::JavaScriptCodeWithScope>().code) + ", scope: ");
      break;
    default:
      // ObjectId, Boolean, DateTime, Binary, Timestamp, regex, code, DbPointer, MinKey, MaxKey:
      // equal only to themselves, under one key text.
      c.add(id);
      break;
  }
  return candidate_ranges(std::move(c));
}

std::optional<std::vector<KeyRange>> id_lookup_ranges(const bson::Document& filter) {
  const Value* id = id_equality_operand(filter);
  if (id == nullptr) return std::nullopt;
  return id_equality_key_ranges(*id);
}

std::unique_ptr<MatchStream> id_lookup_stream(const Collection& collection,
                                              std::vector<KeyRange> ranges,
                                              const bson::Document& filter) {
  TableWatch watch(collection, {collection.table_name()});
  return std::make_unique<IdLookupStream>(
      KeyRowWalker::for_collection(collection, collection.table_name(), std::move(ranges)), filter,
      collection.backend(), std::move(watch));
}

std::unique_ptr<MatchStream> id_lookup_stream(const TarnBackend& backend, std::string_view table,
                                              std::vector<KeyRange> ranges,
                                              const bson::Document& filter) {
  return std::make_unique<IdLookupStream>(
      KeyRowWalker(backend.open_cursor(table), std::move(ranges)), filter);
}

}  // namespace nimbat::engine
