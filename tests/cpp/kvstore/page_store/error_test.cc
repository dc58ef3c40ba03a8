/*
 * Pins the exact text of storage, table and open errors, and how a storage error travels into the
 * two wider types. The display test renders errors of different types to strings first, so that
 * one table can compare them. The other tests check that a lock error carries its place in the
 * source, and that a wrapped storage error can still be reached through storage().
 */
#include "kvstore/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/result.h"

namespace nimbat::tarn {
namespace {

// The text is stored already rendered because the errors have different types; name only labels a
// failed comparison.
struct DisplayCase {
  std::string name;
  std::string text;
  std::string expected;
};

TEST(ErrorDisplayTest, EveryKindShowsItsText) {
  // A fixed location keeps the expected "src/db.cc:12:7" independent of where this test stands in
  // its own file.
  SourceLocation at{"src/db.cc", 12, 7};
  // The oversized length is one byte past the limit: 3 * 2^30 = 3221225472, plus 1. The ENOSPC
  // case expects the number and wording that Linux gives that errno.
  std::vector<DisplayCase> cases = {
      {"corrupted", StorageError::corrupted("Both commit slots are corrupted").to_string(),
       "DB corrupted: Both commit slots are corrupted"},
      {"too large", StorageError::value_too_large(3221225473).to_string(),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {"io eof", StorageError::io(IoError::unexpected_eof()).to_string(),
       "I/O error: failed to fill whole buffer"},
      {"io write zero", StorageError::io(IoError::write_zero()).to_string(),
       "I/O error: failed to write whole buffer"},
      {"io errno", StorageError::io(IoError::from_errno(ENOSPC)).to_string(),
       "I/O error: No space left on device (os error 28)"},
      {"io invalid data", StorageError::io(IoError::invalid_data()).to_string(),
       "I/O error: invalid data"},
      {"previous io", StorageError::previous_io().to_string(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {"type mismatch", TableError::table_type_mismatch("t", "&str", "u64").to_string(),
       "t is of type Table<&str, u64>"},
      {"is multimap", TableError::table_is_multimap("m").to_string(), "m is a multimap table"},
      {"not multimap", TableError::table_is_not_multimap("m").to_string(),
       "m is not a multimap table"},
      {"definition none", TableError::type_definition_changed("&[u8]", 1, std::nullopt).to_string(),
       "Current definition of &[u8] does not match stored definition (width=None, alignment=1)"},
      {"definition some", TableError::type_definition_changed("u64", 8, 8).to_string(),
       "Current definition of u64 does not match stored definition (width=Some(8), alignment=8)"},
      {"missing", TableError::table_does_not_exist("x").to_string(), "Table 'x' does not exist"},
      {"exists", TableError::table_exists("x").to_string(), "Table 'x' already exists"},
      {"already open", TableError::table_already_open("x", at).to_string(),
       "Table 'x' already opened at: src/db.cc:12:7"},
      {"table storage", TableError(StorageError::previous_io()).to_string(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {"already open db", OpenError::already_open().to_string(),
       "Database already open. Cannot acquire lock."},
      {"repair aborted", OpenError::repair_aborted().to_string(), "Database repair aborted."},
      {"upgrade", OpenError::upgrade_required(1).to_string(),
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {"open storage", OpenError(StorageError::corrupted("x")).to_string(), "DB corrupted: x"},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the rest.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// lock_poisoned() gets no argument here, yet its text must name this file. The line number is left
// out of the check so that edits above do not break it; renaming the file would.
TEST(ErrorDisplayTest, LockPoisonedNamesTheSourceLocation) {
  std::string text = StorageError::lock_poisoned().to_string();
  EXPECT_TRUE(text.starts_with("Poisoned internal lock: ")) << text;
  EXPECT_NE(text.find("error_test.cc:"), std::string::npos) << text;
}

TEST(ErrorConversionTest, StorageErrorWrapsIntoTableAndOpenErrors) {
  // NB_TRY returns from the function around it on failure, so it needs a lambda whose result type
  // is TableError; the test body itself returns void.
  auto table_fn = []() -> Result<int, TableError> {
    Result<int, StorageError> inner = fail(StorageError::previous_io());
    int v = NB_TRY(inner);
    return v;
  };
  auto r = table_fn();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TableError::Kind::Storage);
  // Must be an ASSERT: the next line dereferences the pointer.
  ASSERT_NE(r.error().storage(), nullptr);
  EXPECT_TRUE(r.error().storage()->is_previous_io());

  // Copy initialization compiles only while the conversion from StorageError is implicit.
  OpenError open = StorageError::io(IoError::unexpected_eof());
  EXPECT_EQ(open.kind(), OpenError::Kind::Storage);
  EXPECT_TRUE(open.storage()->is_io());
}

}  // namespace
}  // namespace nimbat::tarn
