// Shared reading rules of the index records (IndexSpec, IndexOptions and their sub-records).
//
// The records are read from BSON by name, the way a generic BSON deserializer reads a struct:
// unknown names are skipped, a repeated field fails, an absent required field fails, and a value
// of the wrong kind fails with a text that describes what was found and what was expected. These
// helpers hold those texts in one place so every record words them the same way.
//
// How a value is presented to a record: a document is read by name, an array by position, Null
// is Null, the plain scalars (Double, String, Boolean, Int32, Int64) and generic Binary are
// scalars, and every other kind (ObjectId, dates, regexes, ...) is presented as its extended-JSON
// document, whose keys all start with "$" and so name no field of any record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "common/result.h"

namespace nimbat::engine::index_records {

template <class T>
using ReadResult = Result<T, std::string>;

// "integer `5`", "floating point `1.5`", "string \"x\"", "boolean `true`", "null", "map",
// "sequence", "byte array".
std::string describe_found(const bson::Value& value);

std::string invalid_type(const bson::Value& found, std::string_view expected);
std::string invalid_value(const bson::Value& found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

// True for the kinds the BSON reader presents as an extended-JSON document.
bool presented_as_extjson_document(const bson::Value& value);

// Field value rules.
ReadResult<bool> read_bool(const bson::Value& value);
// Int32 or Int64 of at least 0; negative values are an invalid value, every other kind (Double
// included, even an integral one) an invalid type.
ReadResult<uint64_t> read_u64(const bson::Value& value);
ReadResult<std::string> read_string(const bson::Value& value);
// An embedded document taken whole. Other kinds fail the way a generic document deserializer
// fails: the expectation names the value in its extended-JSON text.
ReadResult<bson::Document> read_document(const bson::Value& value);

// Counts are unsigned in memory and written as Int64.
ReadResult<int64_t> count_to_int64(uint64_t count);

// Remembers which fields of a record were met, so a second occurrence (under any of a field's
// names) fails.
class SeenFields {
 public:
  // `primary` is the field's primary name, used in the error text.
  Result<void, std::string> mark(unsigned field, std::string_view primary) {
    uint64_t bit = uint64_t{1} << field;
    if (seen_ & bit) return fail(duplicate_field(primary));
    seen_ |= bit;
    return {};
  }

 private:
  uint64_t seen_ = 0;
};

}  // namespace nimbat::engine::index_records
