// A collection "c" on a real tarn file, with helpers to create indexes and read key tables as
// committed. Shared by the catalogue and upkeep tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/codec.h"
#include "bson/extjson.h"
#include "engine/index/catalogue.h"
#include "engine/index/index_build.h"
#include "engine/oplog/change_events.h"
#include "engine/storage/collection.h"
#include "engine/storage/storage_test_support.h"

namespace nimbat::engine::testing {

inline bson::Document json(std::string_view text) {
  auto d = bson::parse_extjson(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : bson::Document();
}

inline IndexSpec index_spec(std::string name, std::string_view keys, IndexOptions options = {}) {
  return IndexSpec{std::move(name), json(keys), std::move(options)};
}

class IndexTableTest : public ::testing::Test {
 protected:
  static constexpr const char* OPLOG = "__oplog_d_c";

  IndexTableTest() : database_(file_.db()) {}

  Collection open() {
    auto c = database_.collection("c");
    EXPECT_TRUE(c) << c.error();
    c->set_oplog(OplogSettings{OPLOG, "d.c", std::nullopt, nullptr});
    return std::move(*c);
  }

  // Stores the catalogue row and builds the index in one transaction, as index creation does.
  Status<EngineError> create_index(Collection& c, const IndexSpec& spec) {
    return run_all_or_nothing(c, [&](Collection& coll) -> Status<EngineError> {
      NB_CHECK(store_index_spec(coll, spec));
      return build_index(coll, spec.name, spec.keys, spec.options);
    });
  }

  Rows rows(std::string_view table) { return committed_rows(*file_.db(), table).value_or(Rows{}); }
  bool table_exists(std::string_view table) {
    return committed_rows(*file_.db(), table).has_value();
  }
  std::vector<std::string> row_keys(std::string_view table) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : rows(table)) keys.push_back(k);
    return keys;
  }

  FileDb file_;
  Database database_;
};

}  // namespace nimbat::engine::testing
