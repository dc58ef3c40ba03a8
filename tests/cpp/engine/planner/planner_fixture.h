// A collection on a real tarn file with helpers to create indexes and insert documents, for the
// executor and find tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/collection/insert_path.h"
#include "engine/index/catalogue.h"
#include "engine/index/index_build.h"
#include "engine/query/json.h"
#include "engine/storage/collection.h"
#include "engine/storage/storage_test_support.h"
#include "engine/values/document_keys.h"

namespace nimbat::engine::testing {

inline IndexSpec make_index(std::string name, std::string_view keys, IndexOptions options = {}) {
  return IndexSpec{std::move(name), doc(keys), std::move(options)};
}

inline IndexOptions of_type(IndexType type) {
  IndexOptions o;
  o.index_type = type;
  return o;
}

// The `_id` key texts of documents, in order.
inline std::vector<std::string> id_texts(const std::vector<bson::Document>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) {
    auto t = id_to_key_string(d);
    EXPECT_TRUE(t) << t.error();
    out.push_back(t ? *t : "<no _id>");
  }
  return out;
}

class PlannerDbTest : public ::testing::Test {
 protected:
  PlannerDbTest() : database_(file_.db()) {}

  Collection open(std::string_view name = "c") {
    auto c = database_.collection(name);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  // Stores the catalogue row and builds the index in one transaction, as index creation does.
  void create_index(Collection& c, const IndexSpec& spec) {
    auto made = run_all_or_nothing(c, [&](Collection& coll) -> Status<EngineError> {
      NB_CHECK(store_index_spec(coll, spec));
      return build_index(coll, spec.name, spec.keys, spec.options);
    });
    ASSERT_TRUE(made) << made.error();
  }

  void insert(Collection& c, std::vector<bson::Document> docs) {
    auto inserted = insert_many(c, std::move(docs), true);
    ASSERT_TRUE(inserted) << inserted.error();
  }

  FileDb file_;
  Database database_;
};

}  // namespace nimbat::engine::testing
