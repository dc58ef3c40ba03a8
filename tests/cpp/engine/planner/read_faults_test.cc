// A failed read is an error with its kind at every place the engine reads, never "absent",
// "empty" or "skipped": each case damages one table of a small database (its pages fail to read
// with an I/O error, or read back as garbage) and runs one operation that must read that table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/collection/delete_path.h"
#include "engine/collection/update_path.h"
#include "engine/planner/find.h"
#include "kvstore/tree_store/page_store/base.h"
#include "kvstore/tree_store/page_store/page_manager.h"
#include "planner_fixture.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;
using testing::make_index;

enum class Fault { Io, Garbage };

// Byte ranges of the file that fail once armed: an I/O error, or bytes that are not a page.
struct FaultPlan {
  std::mutex mutex;
  bool armed = false;                                 // guarded by mutex
  Fault fault = Fault::Io;                            // guarded by mutex
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [start, end), guarded by mutex
};

class FaultBackend final : public tarn::StorageBackend {
 public:
  FaultBackend(std::shared_ptr<tarn::MemoryFile> file, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(file)), plan_(std::move(plan)) {}

  std::string debug_string() const override { return "FaultBackend"; }
  Result<bool, tarn::IoError> open() override { return inner_.open(); }
  Result<bool, tarn::IoError> lock() override { return inner_.lock(); }
  Status<tarn::IoError> sync_directory() override { return inner_.sync_directory(); }
  Result<uint64_t, tarn::IoError> len() const override { return inner_.len(); }
  Result<std::vector<uint8_t>, tarn::IoError> read(uint64_t offset,
                                                   uint64_t length) const override {
    auto bytes = inner_.read(offset, length);
    if (!bytes) return bytes;
    std::lock_guard lock(plan_->mutex);
    if (!plan_->armed) return bytes;
    for (const auto& [start, end] : plan_->ranges) {
      const uint64_t from = std::max(start, offset);
      const uint64_t to = std::min(end, offset + length);
      if (from >= to) continue;
      if (plan_->fault == Fault::Io) return fail(tarn::IoError::from_errno(EIO));
      std::fill(bytes->begin() + static_cast<ptrdiff_t>(from - offset),
                bytes->begin() + static_cast<ptrdiff_t>(to - offset), uint8_t{0xFF});
    }
    return bytes;
  }
  Status<tarn::IoError> set_len(uint64_t length) override { return inner_.set_len(length); }
  Status<tarn::IoError> grow(uint64_t length) override { return inner_.grow(length); }
  Status<tarn::IoError> sync_data() override { return inner_.sync_data(); }
  Status<tarn::IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    return inner_.write(offset, data);
  }

 private:
  tarn::MemoryBackend inner_;
  std::shared_ptr<FaultPlan> plan_;
};

constexpr const char* OPLOG = "__oplog_d_c";
constexpr const char* CATALOGUE = "c.indexes_metadata";
constexpr const char* INDEX = "c.idx_a_1";

std::shared_ptr<tarn::Database> open_db(const std::shared_ptr<tarn::MemoryFile>& file,
                                        std::shared_ptr<FaultPlan> plan) {
  auto db = tarn::open_database_with_backend(std::make_unique<FaultBackend>(file, std::move(plan)),
                                             tarn::PageManagerOptions{});
  EXPECT_TRUE(db) << db.error();
  return db ? *db : nullptr;
}

Collection collection_of(const std::shared_ptr<tarn::Database>& db) {
  auto c = Database(db).collection("c");
  EXPECT_TRUE(c) << c.error();
  c->set_oplog(OplogSettings{OPLOG, "d.c", std::nullopt, nullptr});
  return std::move(*c);
}

Status<EngineError> add_index(Collection& c, const IndexSpec& spec) {
  return run_all_or_nothing(c, [&](Collection& coll) -> Status<EngineError> {
    NB_CHECK(store_index_spec(coll, spec));
    return build_index(coll, spec.name, spec.keys, spec.options);
  });
}

// Forty documents {_id: i, a: i, b: i % 3} with a unique index on a and oplog records.
std::vector<uint8_t> base_file() {
  auto file = std::make_shared<tarn::MemoryFile>();
  {
    auto db = open_db(file, std::make_shared<FaultPlan>());
    Collection c = collection_of(db);
    IndexOptions unique;
    unique.unique = true;
    EXPECT_TRUE(add_index(c, make_index("a_1", R"({"a": 1})", unique)));
    std::vector<Document> docs;
    for (int i = 0; i < 40; ++i) {
      docs.push_back(Document{
          {"_id", Value(int32_t{i})}, {"a", Value(int32_t{i})}, {"b", Value(int32_t{i % 3})}});
    }
    EXPECT_TRUE(insert_many(c, std::move(docs), false));
  }
  return file->snapshot();
}

// The file range of `table`'s root page; every read of the table starts there.
std::pair<uint64_t, uint64_t> root_page_range(tarn::Database& db, std::string_view table) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn);
  auto opened = txn->open_table(table);
  EXPECT_TRUE(opened) << table;
  const std::string root = opened->content_fingerprint();
  EXPECT_GE(root.size(), tarn::PageNumber::SERIALIZED_SIZE) << table << " has no root";
  const tarn::PageNumber page =
      tarn::PageNumber::from_le_bytes(reinterpret_cast<const uint8_t*>(root.data()));
  const uint64_t start = db.core()->mem->page_offset(page);
  return {start, start + page.page_length(db.core()->mem->get_page_size())};
}

struct Site {
  const char* name;
  const char* damaged;  // the table whose pages fail
  std::function<Status<EngineError>(Collection&)> run;
};

Status<EngineError> find_all(Collection& c, const char* filter, FindOptions options = {}) {
  NB_TRY(find_with_options(c, doc(filter), options));
  return {};
}

std::vector<Site> sites() {
  FindOptions sorted;
  sorted.sort = doc(R"({"a": -1})");
  sorted.limit = 3;
  return {
      {"find scans the collection", "c", [](Collection& c) { return find_all(c, R"({"b": 1})"); }},
      {"find walks the index", INDEX, [](Collection& c) { return find_all(c, R"({"a": 5})"); }},
      {"find fetches the documents behind index rows", "c",
       [](Collection& c) { return find_all(c, R"({"a": {"$gt": 5}})"); }},
      {"sorted index scan", INDEX, [=](Collection& c) { return find_all(c, "{}", sorted); }},
      {"find cursor", "c",
       [](Collection& c) -> Status<EngineError> {
         FindCursor cursor = NB_TRY(open_find_iterator(std::move(c), Document()));
         while (NB_TRY(cursor.next())) {
         }
         return {};
       }},
      {"find one", "c",
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(find_one_document(c, doc(R"({"b": 2})")));
         return {};
       }},
      {"get by id", "c",
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(c.get_document(std::string_view("7")));
         return {};
       }},
      {"catalogue", CATALOGUE,
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(load_index_specs(c));
         return {};
       }},
      {"catalogue inside a wire transaction", CATALOGUE,
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(table_load_index_specs(CollectionTableRef{c.table_name(), c.name(), c.backend()}));
         return {};
       }},
      {"_id probe of an insert", "c",
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(insert_one(c, doc(R"({"_id": 100, "a": 100})"), false));
         return {};
       }},
      {"unique-key probe of an insert", INDEX,
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(insert_one(c, doc(R"({"_id": 100, "a": 100})"), false));
         return {};
       }},
      {"oplog key seed", OPLOG,
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(insert_one(c, doc(R"({"_id": 100, "a": 100})"), false));
         return {};
       }},
      {"index build", "c",
       [](Collection& c) { return add_index(c, make_index("b_1", R"({"b": 1})")); }},
      {"update finds its documents", "c",
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(update(c, UpdateRequest{doc(R"({"b": 1})"), doc(R"({"$set": {"x": 1}})")}));
         return {};
       }},
      {"update moves index rows", INDEX,
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(update(c, UpdateRequest{doc(R"({"_id": 5})"), doc(R"({"$set": {"a": 500}})")}));
         return {};
       }},
      {"delete finds its documents", "c",
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(delete_many(c, DeleteRequest{doc(R"({"b": 1})"), false}));
         return {};
       }},
      {"delete removes index rows", INDEX,
       [](Collection& c) -> Status<EngineError> {
         NB_TRY(delete_many(c, DeleteRequest{doc(R"({"_id": 5})"), false}));
         return {};
       }},
      {"index drop looks up its catalogue row", CATALOGUE,
       [](Collection& c) { return drop_index(c, "a_1"); }},
  };
}

TEST(ReadFaultsTest, EveryReadSitePropagatesTheFailureWithItsKind) {
  const std::vector<uint8_t> base = base_file();
  int case_number = 0;
  for (const Site& site : sites()) {
    for (Fault fault : {Fault::Io, Fault::Garbage}) {
      const bool io = fault == Fault::Io;
      SCOPED_TRACE(std::string(site.name) + (io ? ", I/O error" : ", garbage page"));
      auto file = std::make_shared<tarn::MemoryFile>();
      file->replace(base);
      auto plan = std::make_shared<FaultPlan>();
      {
        // An index of this case's own makes the catalogue differ from every other case's, so no
        // process-wide cache of definitions answers in place of the damaged table.
        auto db = open_db(file, std::make_shared<FaultPlan>());
        Collection c = collection_of(db);
        ++case_number;
        const std::string field = "z" + std::to_string(case_number);
        ASSERT_TRUE(add_index(c, make_index(field, "{\"" + field + "\": 1}")));
        plan->ranges.push_back(root_page_range(*db, site.damaged));
        plan->fault = fault;
        plan->armed = true;
      }
      const std::vector<uint8_t> before = file->snapshot();

      // Armed from the open on, and the collection taken without a look at its table, so the
      // first read of the damaged table is the operation's.
      auto db = open_db(file, plan);
      ASSERT_TRUE(db);
      Collection c = Collection::open_existing(TarnBackend(db), "c", "c");
      c.set_oplog(OplogSettings{OPLOG, "d.c", std::nullopt, nullptr});
      const Status<EngineError> outcome = site.run(c);
      ASSERT_FALSE(outcome) << "the damaged table read as if it were whole";
      const EngineError& error = outcome.error();
      EXPECT_NE(error.kind(), EngineError::Kind::Deserialization) << error;
      ASSERT_TRUE(error.storage_kind().has_value()) << "no storage kind: " << error;
      EXPECT_EQ(*error.storage_kind(), io ? BackendError::Kind::Io : BackendError::Kind::Corrupted)
          << error;
      // A failed operation leaves the file as it was, apart from its clean close.
      db.reset();
      {
        std::lock_guard lock(plan->mutex);
        plan->armed = false;
      }
      auto reopened = open_db(file, std::make_shared<FaultPlan>());
      for (const char* table : {"c", INDEX, CATALOGUE, OPLOG}) {
        auto now = testing::committed_rows(*reopened, table);
        auto was = [&] {
          auto original = std::make_shared<tarn::MemoryFile>();
          original->replace(before);
          auto db0 = open_db(original, std::make_shared<FaultPlan>());
          return testing::committed_rows(*db0, table);
        }();
        EXPECT_EQ(now, was) << table << " changed";
      }
    }
  }
}

}  // namespace
}  // namespace nimbat::engine
