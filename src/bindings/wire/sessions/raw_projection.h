// A find projection that only keeps or drops whole top-level fields, applied to a document's
// stored bytes: the reply copies the fields it keeps as they are stored, with no decode into
// Python objects and without the GIL.
//
// It gives what the dispatcher's projection gives (field names are whole top-level keys, not
// paths):
//   - {_id: <true>} alone keeps `_id` only;
//   - as soon as one other field is kept, `_id` (unless it is dropped) comes first, then the kept
//     fields in the projection's order, each one the document has; the dropped ones are ignored;
//   - otherwise the document's own fields in its order, without the dropped ones (and without
//     `_id` when it is dropped).
// A field is kept when its value is a true number or true, dropped when it is a zero or false.
// Anything else (a computed field, an operator, a value of another type, a name given twice or
// holding "$") is left to the dispatcher's projection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bson/raw.h"

namespace nimbat::py {

class RawProjection {
 public:
  // A command's projection field (find's `projection`, findAndModify's `fields`): nullopt when
  // it is left to the dispatcher, else the projection, none when it keeps every field (null, {}).
  static std::optional<std::optional<RawProjection>> of_field(const bson::RawElement& field);

  // Whether the projection leaves every document as it is ({}).
  bool keeps_everything() const {
    return !id_only_ && !id_dropped_ && kept_at_.empty() && dropped_.empty();
  }

  // `doc` as the projection leaves it; nullopt when its bytes cannot be read.
  std::optional<std::vector<uint8_t>> apply(std::span<const uint8_t> doc) const;

 private:
  // The projection `spec` asks for, or nullopt when it asks for more than whole fields kept or
  // dropped.
  static std::optional<RawProjection> parse(const bson::RawDocument& spec);

  bool id_only_ = false;
  bool id_dropped_ = false;
  // The kept fields, and where each stands among them in the projection's order.
  std::map<std::string, size_t, std::less<>> kept_at_;
  std::set<std::string, std::less<>> dropped_;
};

}  // namespace nimbat::py
