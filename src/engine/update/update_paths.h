// The paths the update operators write and the checks every path of an update passes first.
//
// Writing steps into arrays by position, as reading does, so a read-modify-write ($inc of
// "items.0.qty") lands on the element it read. A position past the end pads the array with Null
// up to it (at most MAX_ARRAY_PADDING elements at a time, and within the bounds ArrayPadding keeps
// for the whole update); a segment that is no position is refused on an array, because
// replacing the array by a document would lose its elements. A missing intermediate becomes an
// empty document, and one that is neither document nor array is replaced by an empty document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "common/result.h"

namespace nimbat::engine {

inline constexpr size_t MAX_ARRAY_PADDING = size_t{1} << 20;

// The Null elements the writes of one update pad arrays with, counted as the bytes they take at
// least once stored (a type byte, the position as a key and its NUL each). The limit on each write
// is not enough: the writes of an update add up (every "a.<n>" pads from the size the previous one
// left), so a few hundred bytes of paths could build gigabytes of Nulls before the stored size is
// ever checked. Padding is refused once it would make an array, or the padding of the whole
// update, larger than any document within MAX_DOCUMENT_BYTES can hold, with the size limit's own
// text and the size the padding alone would take.
class ArrayPadding {
 public:
  // Accounts for writing position `pos` of an array of `size` elements, which pads it when `pos`
  // is past its end.
  Status<std::string> reach(size_t size, size_t pos);
  // Whether a write was refused by the size limit.
  bool over_limit() const { return over_limit_; }

 private:
  size_t bytes_ = 0;
  bool over_limit_ = false;
};

// Sets `value` at the dotted path by the rules above, accounting the update's padding in
// `padding`; on failure nothing was written at the failing step.
Status<std::string> write_update_path(bson::Document& target, std::string_view path,
                                      bson::Value value, ArrayPadding& padding);

// Refuses the positional segments ("$", "$[]", "$[<identifier>]") of other update languages:
// they would otherwise be written as literal field names.
Status<std::string> check_plain_update_path(std::string_view path);

// Whether a path names `_id` or a field inside it.
bool is_id_path(std::string_view path);

// Whether reading the path in `doc` passes through an array (the path names an array element or
// something inside one).
bool path_crosses_array(const bson::Document& doc, std::string_view path);

}  // namespace nimbat::engine
