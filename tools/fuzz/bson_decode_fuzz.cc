// Fuzz target for the BSON reader: arbitrary bytes must decode or fail cleanly, and whatever
// decodes must survive the writer, the debug notation and Extended JSON.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bson/codec.h"
#include "bson/debug.h"
#include "bson/extjson.h"
#include "bson/raw.h"

namespace {

using namespace nimbat::bson;

void check(bool ok) {
  if (!ok) std::abort();
}

// Walks the same bytes with the zero-copy reader, touching every typed accessor.
void walk_raw(const RawDocument& doc) {
  RawIterator it = doc.iter();
  while (true) {
    auto e = it.next();
    if (!e || !*e) return;
    const RawElement& el = **e;
    (void)el.as_double();
    (void)el.as_int64();
    (void)el.as_binary();
    (void)el.as_string();
    if (auto sub = el.as_document()) walk_raw(*sub);
  }
}

// Decimal128 text must be a fixed point: parsing what to_string prints gives the same text.
void check_decimals(const Value& v) {
  if (const Decimal128* d = v.get_if<Decimal128>()) {
    const std::string text = d->to_string();
    auto again = Decimal128::from_string(text);
    check(again.has_value());
    check(again->to_string() == text);
  } else if (const Document* doc = v.as_document()) {
    for (const Element& e : *doc) check_decimals(e.value);
  } else if (const Array* arr = v.as_array()) {
    for (const Value& x : *arr) check_decimals(x);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);

  // The same bytes as Extended JSON text: parse or fail, never crash.
  (void)parse_extjson(std::string_view(reinterpret_cast<const char*>(data), size));

  if (auto raw = RawDocument::parse(bytes)) {
    walk_raw(*raw);
    (void)raw->get("a");
  }
  auto valid = validate(bytes);
  auto doc = decode(bytes);
  check(valid.has_value() == doc.has_value());
  if (!doc) return 0;

  // What decodes encodes back to a document that decodes to the same value, with the size
  // encoded_size predicts. (Bytes may differ only in array keys, which readers ignore.)
  auto size_expected = encoded_size(*doc);
  auto encoded = encode(*doc);
  check(size_expected.has_value() && encoded.has_value());
  check(*size_expected == encoded->size());
  auto again = decode(*encoded);
  check(again.has_value() && *again == *doc);

  (void)debug_string(*doc);
  auto json = to_extjson(*doc);
  check(json.has_value());
  (void)parse_extjson(*json);
  check_decimals(Value(*doc));
  return 0;
}
