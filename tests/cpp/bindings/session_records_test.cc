// The rows of the session records table: what is written reads back as it was, and a row that is
// not one (damaged, or written by anything else) is Corrupted, never a record nor a crash.
#include "bindings/client/session_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson/codec.h"
#include "engine/storage/storage_test_support.h"

namespace nimbat::py {
namespace {

// The result is dereferenced unchecked, so pass only documents that are known to encode.
std::vector<uint8_t> encoded(const bson::Document& doc) { return *bson::encode(doc); }

// A complete, valid row of a write. The damaged rows below each change one field of it, so a
// refusal can only come from that field.
bson::Document write_row() {
  bson::Document doc;
  doc.append("txnNumber", bson::Value(int64_t{7}));
  doc.append("writtenAt", bson::Value(bson::DateTime{1700000000000}));
  doc.append("kind", bson::Value(int32_t{2}));
  // The command contains a zero byte, so it is stored as binary and not as text.
  doc.append("command", bson::Value(bson::Binary{0, {'i', 'n', 's', 0, 'a', 'p', 'p'}}));
  bson::Document reply;
  reply.append("ok", bson::Value(1.0));
  doc.append("reply", bson::Value(bson::Binary{0, encoded(reply)}));
  return doc;
}

TEST(SessionRecords, WhatIsWrittenReadsBack) {
  SessionRecord write;
  write.txn_number = 7;
  write.written_at_ms = 1700000000000;
  // The length counts the zero bytes: 6 + 1 + 3 + 1 + 1 = 12. Without it the string would end
  // after "insert".
  write.command = std::string("insert\0app\0t", 12);
  bson::Document reply;
  reply.append("n", bson::Value(int32_t{1}));
  write.reply = encoded(reply);
  SessionRecord commit;
  commit.kind = SessionRecord::Kind::COMMITTED_TRANSACTION;
  // The largest number and a time before 1970 must both survive the round trip.
  commit.txn_number = INT64_MAX;
  commit.written_at_ms = -1;
  // A write whose reply was not kept must read back with no reply at all, which differs from an
  // empty one.
  SessionRecord unkept = write;
  unkept.reply.reset();
  for (const SessionRecord& record : {write, commit, unkept}) {
    auto back = decode_session_record(encode_session_record(record));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->kind, record.kind);
    EXPECT_EQ(back->txn_number, record.txn_number);
    EXPECT_EQ(back->written_at_ms, record.written_at_ms);
    EXPECT_EQ(back->command,
              record.kind == SessionRecord::Kind::RETRYABLE_WRITE ? record.command : "");
    EXPECT_EQ(back->reply, record.reply);
  }
}

TEST(SessionRecords, ARowThatIsNotOneIsCorrupted) {
  struct Case {
    const char* what;
    std::vector<uint8_t> value;
  };
  // Both helpers start from a fresh row, so no case sees the change made by another.
  auto without = [](const char* field) {
    bson::Document doc = write_row();
    doc.remove(field);
    return encoded(doc);
  };
  auto with = [](const char* field, bson::Value value) {
    bson::Document doc = write_row();
    doc.set(field, std::move(value));
    return encoded(doc);
  };
  // The first rows fail as BSON, which begins with a four-byte little-endian length: "garb" reads
  // as 0x62726167, far more than the seven bytes present, and 0xff as 255 with only five. The
  // later rows are valid BSON with a field missing or wrong. Types must match exactly: the number
  // 7 is refused as a 32-bit integer although its value is right.
  const std::vector<Case> cases = {
      {"no bytes", {}},
      {"text", {'g', 'a', 'r', 'b', 'a', 'g', 'e'}},
      {"a length past the end", {0xff, 0, 0, 0, 0}},
      {"no number", without("txnNumber")},
      {"no time", without("writtenAt")},
      {"no kind", without("kind")},
      {"a write without its command", without("command")},
      {"a number of another type", with("txnNumber", bson::Value(int32_t{7}))},
      {"a time of another type", with("writtenAt", bson::Value(int64_t{1}))},
      {"an unknown kind", with("kind", bson::Value(int32_t{3}))},
      {"a reply that is no binary", with("reply", bson::Value("ok"))},
      {"a reply that is no document", with("reply", bson::Value(bson::Binary{0, {1, 2, 3}}))},
  };
  for (const Case& c : cases) {
    auto decoded = decode_session_record(c.value);
    // This has to stop the test, because the lines below read the error, which exists only on
    // failure.
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_TRUE(decoded.error().is_corrupted()) << c.what << ": " << decoded.error().to_string();
    EXPECT_NE(decoded.error().text().find("session record is damaged"), std::string::npos)
        << c.what;
  }
}

// Forgetting sessions takes out exactly their rows in one commit; when none of them has a row (or
// the file has no table of rows yet) nothing is committed, so ending sessions that never wrote
// costs no sync.
TEST(SessionRecords, ForgettingTakesOutTheRowsNamedAndCommitsNothingWhenNoneIsThere) {
  namespace storage_testing = engine::testing;
  auto file = std::make_shared<tarn::MemoryFile>();
  // The storage counts its syncs here, which is how the test sees whether anything was committed.
  auto stats = std::make_shared<storage_testing::IoStats>();
  auto storage = storage_testing::open_instrumented(file, stats);
  ASSERT_TRUE(storage);
  const engine::Database database(storage);
  const std::vector<std::string> rowless = {"x", "y"};

  uint64_t syncs = stats->syncs;
  ASSERT_TRUE(remove_session_records(database, rowless));
  EXPECT_EQ(stats->syncs, syncs) << "a file without the table";

  storage_testing::put_committed(*storage, SESSION_RECORDS_TABLE, "a", "row a");
  storage_testing::put_committed(*storage, SESSION_RECORDS_TABLE, "b", "row b");
  // The count is read again after the two puts, so that only syncs made by the removal are
  // compared.
  syncs = stats->syncs;
  ASSERT_TRUE(remove_session_records(database, rowless));
  EXPECT_EQ(stats->syncs, syncs) << "sessions without rows";

  // An id without a row and an id named twice neither fail nor cost more: one sync covers the
  // whole call, and row b stays.
  const std::vector<std::string> named = {"x", "a", "a"};
  ASSERT_TRUE(remove_session_records(database, named));
  EXPECT_EQ(stats->syncs, syncs + 1);
  EXPECT_EQ(storage_testing::committed_rows(*storage, SESSION_RECORDS_TABLE),
            (storage_testing::Rows{{"b", "row b"}}));

  // With syncs failing, the removal must report the error instead of claiming that the row is
  // gone.
  stats->fail_syncs = true;
  const std::vector<std::string> last = {"b"};
  EXPECT_FALSE(remove_session_records(database, last));
}

}  // namespace
}  // namespace nimbat::py
