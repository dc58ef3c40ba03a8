// A failed read is an error with its kind at every place the engine reads, never "absent",
// "empty" or "skipped": each case damages one table of a small database (its pages fail to read
// with an I/O error, or read back as garbage) and runs one operation that must read that table.
#include <gtest/gtest.h>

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

constexpr const char* OPLOG = "__oplog_d_c";
constexpr const char* CATALOGUE = "c.indexes_metadata";
constexpr const char* INDEX = "c.idx_a_1";

// The database of `file`, its reads failing where `faults` says.
std::shared_ptr<tarn::Database> open_db(
    const std::shared_ptr<tarn::MemoryFile>& file,
    const std::shared_ptr<testing::IoStats>& faults = std::make_shared<testing::IoStats>()) {
  return testing::open_instrumented(file, faults);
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
    auto db = open_db(file);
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
    for (testing::ReadFault fault : {testing::ReadFault::Io, testing::ReadFault::Garbage}) {
      const bool io = fault == testing::ReadFault::Io;
      SCOPED_TRACE(std::string(site.name) + (io ? ", I/O error" : ", garbage page"));
      auto file = std::make_shared<tarn::MemoryFile>();
      file->replace(base);
      auto faults = std::make_shared<testing::IoStats>();
      {
        // An index of this case's own makes the catalogue differ from every other case's, so no
        // process-wide cache of definitions answers in place of the damaged table.
        auto db = open_db(file);
        Collection c = collection_of(db);
        ++case_number;
        const std::string field = "z" + std::to_string(case_number);
        ASSERT_TRUE(add_index(c, make_index(field, "{\"" + field + "\": 1}")));
        faults->damaged_ranges.push_back(root_page_range(*db, site.damaged));
        faults->range_fault = fault;
      }
      const std::vector<uint8_t> before = file->snapshot();

      // Damaged from the open on, and the collection taken without a look at its table, so the
      // first read of the damaged table is the operation's.
      auto db = open_db(file, faults);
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
        std::lock_guard lock(faults->ranges_mutex);
        faults->damaged_ranges.clear();
      }
      auto reopened = open_db(file);
      for (const char* table : {"c", INDEX, CATALOGUE, OPLOG}) {
        auto now = testing::committed_rows(*reopened, table);
        auto was = [&] {
          auto original = std::make_shared<tarn::MemoryFile>();
          original->replace(before);
          auto db0 = open_db(original);
          return testing::committed_rows(*db0, table);
        }();
        EXPECT_EQ(now, was) << table << " changed";
      }
    }
  }
}

}  // namespace
}  // namespace nimbat::engine
