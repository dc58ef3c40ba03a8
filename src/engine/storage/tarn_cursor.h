// TarnCursor: the document engine's one way to read and write the rows of a table.
//
// A cursor works on one table of a TarnBackend. The caller sets a key (and a value), then searches,
// steps or writes, and reads the results back from the cursor.
//
// Two kinds of read, with different visibility:
//   - Scans (materialize/next, search_near, seek) walk a *view*: a live storage read transaction
//     (a snapshot of the last commit) with the backend's buffered writes laid over it in key order
//     (a buffered put replaces or adds its key, a buffered removal hides it). The view is fixed
//     when it is made: commits and buffered writes that come later are not seen until the next
//     reset/search_near/seek. Rows are read from the storage engine as the walk proceeds; no table
//     is ever copied into memory. A table the snapshot lacks shows the buffered writes alone (the
//     commit makes it with them).
//   - Point lookups (search) read the last commit only and never see buffered writes.
// Writes (insert, remove) go through apply: into the backend's buffer while a buffered transaction
// is open, else into a storage write transaction of their own that commits at once. Writes never
// move the cursor or change its view.
//
// Failures are BackendError. NotFound means something looked for is absent ("cursor not
// positioned", "end of cursor", "table is empty", "key not found", "table does not exist");
// every storage failure is Other with the storage engine's message, never a NotFound.
//
// A cursor belongs to one caller at a time. It keeps its view's read transaction alive (and with
// it the pages of that snapshot) until reset, another positioning call, or destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/txn_buffer.h"
#include "kvstore/tarn.h"

namespace nimbat::engine {

// The fixed NotFound texts of the cursor.
inline constexpr std::string_view CURSOR_NOT_POSITIONED = "cursor not positioned";
inline constexpr std::string_view END_OF_CURSOR = "end of cursor";
inline constexpr std::string_view TABLE_IS_EMPTY = "table is empty";
inline constexpr std::string_view KEY_NOT_FOUND = "key not found";
inline constexpr std::string_view TABLE_DOES_NOT_EXIST = "table does not exist";

class CursorView;

class TarnCursor {
 public:
  TarnCursor(BackendHandles handles, std::string table_name);
  TarnCursor(TarnCursor&&) noexcept;
  TarnCursor& operator=(TarnCursor&&) noexcept;
  ~TarnCursor();

  const std::string& table_name() const { return table_name_; }

  // ---- Keys and values set by the caller.
  void set_key(ByteView key);
  void set_key(std::string_view key) { set_key(as_bytes(key)); }
  void set_value(ByteView value);
  void set_value(std::string_view value) { set_value(as_bytes(value)); }

  // ---- The current row (after next/search_near) or the last found point (after search).
  // Copies; NotFound "cursor not positioned" when there is none.
  Result<Bytes, BackendError> get_key() const;
  Result<Bytes, BackendError> get_value() const;
  // As text: Other "key is not valid UTF-8: {}" / "value is not valid UTF-8: {}" with the
  // decoder's message when the bytes are not UTF-8.
  Result<std::string, BackendError> get_key_str() const;
  Result<std::string, BackendError> get_value_str() const;
  // The same without a copy; empty when there is no current row. Valid until the cursor moves.
  std::optional<ByteView> key_view() const;
  std::optional<ByteView> value_view() const;

  // The key a search or write uses: the key set by set_key (also overwritten by each next), else
  // the current row's key; Other "no key set on cursor" when neither.
  Result<Bytes, BackendError> op_key() const;

  // ---- Scans.
  // Makes the view (the whole table, ascending) unless there is one already.
  Status<BackendError> materialize();
  // Steps to the next row of the view (making one first if needed). NotFound "end of cursor" past
  // the last row, changing nothing; a missing table reads as an empty one.
  Status<BackendError> next();
  // The same step without copying the row into the cursor: the views stay valid until the next
  // step, and the cursor itself holds no current row afterwards. None past the last row.
  struct RowView {
    ByteView key;
    ByteView value;
  };
  Result<std::optional<RowView>, BackendError> next_view();
  // Drops the view and every key/value the cursor holds. Never fails.
  void reset();
  // Makes a fresh view and positions on op_key's row (returns 0), else on the first row after it
  // (1), else on the last row (-1). NotFound "table is empty" when the view has no row; next then
  // continues after the row positioned on. Leaves the key set by set_key as it is.
  Result<int8_t, BackendError> search_near();
  // Makes a fresh view limited to the rows between `start` and `end`, walked in `direction` by
  // next (Reverse: from the last row within the bounds to the first). Not positioned until the
  // first next. For range scans over index tables; a missing table reads as empty.
  Status<BackendError> seek(const tarn::Bound& start, const tarn::Bound& end,
                            tarn::Direction direction = tarn::Direction::Forward);

  // Makes a fresh view (as seek does) and gives the number of its rows between `start` and `end`
  // without walking them: stored rows are counted a leaf at a time, buffered writes within the
  // bounds correct the count. Not positioned afterwards; a missing table counts none.
  Result<uint64_t, BackendError> count_range(const tarn::Bound& start, const tarn::Bound& end);

  // ---- Point lookup in the last commit.
  // Finds op_key; NotFound "table does not exist" / "key not found". On success the current key and
  // value are the key and its value; the view and position are not touched.
  Status<BackendError> search();

  // ---- Writes.
  // Put of op_key with the value set by set_value, else the current row's value (Other "no value
  // set on cursor" when neither).
  Status<BackendError> insert();
  // Remove of op_key (a missing key is no error).
  Status<BackendError> remove();
  // The single entry of every write: buffered while the backend's buffered transaction is open,
  // else written and committed at once.
  Status<BackendError> apply(TxnOp op);

 private:
  Status<BackendError> open_view();
  void take_row(ByteView key, ByteView value);

  BackendHandles handles_;
  std::string table_name_;
  bool positioned_ = false;
  std::optional<Bytes> current_key_;
  std::optional<Bytes> current_value_;
  std::optional<Bytes> search_key_;
  std::optional<Bytes> write_value_;
  std::unique_ptr<CursorView> view_;
};

// Writes one op to `table` as TarnCursor::apply does.
Status<BackendError> apply_write(const BackendHandles& handles, std::string_view table, TxnOp op);

// The message of the first UTF-8 error in `bytes` ("invalid utf-8 sequence of {} bytes from index
// {}" or "incomplete utf-8 byte sequence from index {}"), or none when the bytes are valid UTF-8.
std::optional<std::string> utf8_error_message(ByteView bytes);

}  // namespace nimbat::engine
