// The bound on the size and nesting of the values expressions build.
//
// Sizes are those of the BSON encoding: what the value would take in a document. Measuring stops
// as soon as the running total passes the bound, so a value far beyond it is never walked whole,
// and measuring costs no more than the copy that produced the value.
#include <string>

#include "bson/codec.h"
#include "bson/raw.h"
#include "engine/expr/expr_internal.h"

namespace nimbat::engine::expr {

namespace {

using bson::Kind;
using bson::Value;

thread_local std::string_view operator_name;

enum class Measure { Ok, TooLarge, TooDeep };

Measure add_size(const Value& v, int levels, size_t& total);

Measure add_document_size(const bson::Document& d, int levels, size_t& total) {
  if (levels <= 0) return Measure::TooDeep;
  total += 5;
  for (const auto& f : d) {
    total += 2 + f.key.size();
    if (total > MAX_VALUE_BYTES) return Measure::TooLarge;
    if (auto m = add_size(f.value, levels - 1, total); m != Measure::Ok) return m;
  }
  return total > MAX_VALUE_BYTES ? Measure::TooLarge : Measure::Ok;
}

// Adds the encoded size of `v` (its kind byte and key excluded) to `total`. `levels` is how many
// documents or arrays may still nest, `v` included.
Measure add_size(const Value& v, int levels, size_t& total) {
  auto add = [&](size_t n) {
    total += n;
    return total > MAX_VALUE_BYTES ? Measure::TooLarge : Measure::Ok;
  };
  switch (v.kind()) {
    case Kind::Double:
    case Kind::DateTime:
    case Kind::Timestamp:
    case Kind::Int64:
      return add(8);
    case Kind::Int32:
      return add(4);
    case Kind::ObjectId:
      return add(12);
    case Kind::Decimal128:
      return add(16);
    case Kind::Boolean:
      return add(1);
    case Kind::Undefined:
    case Kind::Null:
    case Kind::MinKey:
    case Kind::MaxKey:
      return Measure::Ok;
    case Kind::String:
      return add(5 + v.as<std::string>().size());
    case Kind::JavaScriptCode:
      return add(5 + v.as<bson::JavaScriptCode>().code.size());
    case Kind::Symbol:
      return add(5 + v.as<bson::Symbol>().value.size());
    case Kind::Binary:
      return add(9 + v.as<bson::Binary>().bytes.size());
    case Kind::RegularExpression: {
      const auto& r = v.as<bson::Regex>();
      return add(2 + r.pattern.size() + r.options.size());
    }
    case Kind::DbPointer:
      return add(17 + v.as<bson::DbPointer>().ns.size());
    case Kind::JavaScriptCodeWithScope: {
      const auto& c = v.as<bson::JavaScriptCodeWithScope>();
      if (auto m = add(9 + c.code.size()); m != Measure::Ok) return m;
      return add_document_size(c.scope, levels, total);
    }
    case Kind::Document:
      return add_document_size(v.as<bson::Document>(), levels, total);
    case Kind::Array: {
      if (levels <= 0) return Measure::TooDeep;
      if (auto m = add(5); m != Measure::Ok) return m;
      const auto& a = v.as<bson::Array>();
      for (size_t i = 0; i < a.size(); ++i) {
        if (auto m = add(2 + bson::array_key_length(i)); m != Measure::Ok) return m;
        if (auto m = add_size(a[i], levels - 1, total); m != Measure::Ok) return m;
      }
      return Measure::Ok;
    }
  }
  return Measure::Ok;
}

}  // namespace

SizeTally::SizeTally(Holds holds) : SizeTally(OperatorNameScope::current(), holds) {}

SizeTally::SizeTally(std::string_view builder, Holds holds)
    : builder_(builder),
      levels_(holds == Holds::Elements ? bson::MAX_NESTING_DEPTH - 1 : bson::MAX_NESTING_DEPTH) {
  if (holds == Holds::Elements) bytes_ = 5;
}

Status<QueryError> SizeTally::add_bytes(size_t n) {
  bytes_ += n;
  if (bytes_ > MAX_VALUE_BYTES) return fail(too_large());
  return {};
}

Status<QueryError> SizeTally::add(std::string_view key, const Value& v) {
  NB_CHECK(add_bytes(2 + key.size()));
  switch (add_size(v, levels_, bytes_)) {
    case Measure::Ok:
      return {};
    case Measure::TooLarge:
      return fail(too_large());
    case Measure::TooDeep:
      return fail(QueryError::other(std::string(builder_) +
                                    " would produce a value nested more than " +
                                    std::to_string(bson::MAX_NESTING_DEPTH) + " levels deep"));
  }
  return {};
}

Status<QueryError> SizeTally::add(size_t index, const Value& v) {
  NB_CHECK(add_bytes(bson::array_key_length(index)));
  return add(std::string_view(), v);
}

QueryError SizeTally::too_large() const {
  return QueryError::other(value_too_large_text(builder_));
}

}  // namespace nimbat::engine::expr

namespace nimbat::engine {

OperatorNameScope::OperatorNameScope(std::string_view name) : outer_(expr::operator_name) {
  expr::operator_name = name;
}

OperatorNameScope::~OperatorNameScope() { expr::operator_name = outer_; }

std::string_view OperatorNameScope::current() {
  return expr::operator_name.empty() ? std::string_view("an expression") : expr::operator_name;
}

Status<QueryError> BuiltDocumentSize::add(std::string_view key, const bson::Value& value) {
  // The tally of one field, carried on from the fields before it.
  expr::SizeTally tally(stage_, expr::SizeTally::Holds::Elements);
  NB_CHECK(tally.add_bytes(bytes_ - 5));
  NB_CHECK(tally.add(key, value));
  bytes_ = tally.bytes();
  return {};
}

Status<QueryError> BuiltDocumentSize::add_fields(const bson::Document& doc) {
  for (const auto& f : doc) NB_CHECK(add(f.key, f.value));
  return {};
}

std::string value_too_large_text(std::string_view builder) {
  return std::string(builder) + " would produce a value of more than " +
         std::to_string(MAX_VALUE_BYTES) + " bytes, the most an expression may build";
}

}  // namespace nimbat::engine
