// Index upkeep on bulk inserts: documents inserted into a collection with one unique and two plain
// B-tree indexes, at two sizes, to show how the cost grows with the collection.
//
// Each unique check is a bounded seek in the index's key table (committed rows and the open batch's
// own rows), so the time per document should stay nearly flat as the collection grows; a scan per
// check would make it grow linearly (the total quadratically).
//
// Two modes per size: one insert_many of all documents (every row buffered in one transaction), and
// batches of 1000 (each committed, so later checks seek through committed rows).
//
//   index_bench [small] [large]     (defaults 25000 and 100000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/collection/insert_path.h"
#include "engine/index/catalogue.h"
#include "engine/index/index_build.h"
#include "engine/storage/collection.h"
#include "kvstore/db.h"

namespace {

using nimbat::Status;
using nimbat::bson::Document;
using nimbat::bson::Value;
using nimbat::engine::Collection;
using nimbat::engine::Database;
using nimbat::engine::EngineError;
using nimbat::engine::IndexOptions;
using nimbat::engine::IndexSpec;
using Clock = std::chrono::steady_clock;

constexpr size_t BATCH = 1000;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbat-bench-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    path_ = buf.data();
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void check(const Status<EngineError>& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().to_string().c_str());
    std::exit(1);
  }
}

Document make_doc(size_t i) {
  return Document{{"_id", Value(static_cast<int64_t>(i))},
                  {"email", Value("user" + std::to_string(i * 7919 % 1000003) + "@example.com")},
                  {"group", Value(static_cast<int32_t>(i % 100))},
                  {"name", Value("name-" + std::to_string(i % 5000))}};
}

void create_index(Collection& c, std::string name, Document keys, bool unique) {
  IndexOptions options;
  options.unique = unique;
  IndexSpec spec{std::move(name), std::move(keys), options};
  check(nimbat::engine::run_all_or_nothing(c,
                                           [&](Collection& coll) -> Status<EngineError> {
                                             NB_CHECK(store_index_spec(coll, spec));
                                             return build_index(coll, spec.name, spec.keys,
                                                                spec.options);
                                           }),
        "create index");
}

// Seconds to insert `count` documents in batches of `batch`.
double run(size_t count, size_t batch) {
  TempDir dir;
  auto storage = nimbat::tarn::open_database(dir.file("data.tarn"));
  if (!storage) {
    std::fprintf(stderr, "open: %s\n", storage.error().to_string().c_str());
    std::exit(1);
  }
  Database db(*storage);
  auto opened = db.collection("c");
  if (!opened) std::exit(1);
  Collection c = std::move(*opened);
  create_index(c, "email_1", Document{{"email", Value(1)}}, true);
  create_index(c, "group_1", Document{{"group", Value(1)}}, false);
  create_index(c, "name_1", Document{{"name", Value(-1)}}, false);

  Clock::time_point start = Clock::now();
  for (size_t first = 0; first < count; first += batch) {
    std::vector<Document> docs;
    for (size_t i = first; i < first + batch && i < count; ++i) docs.push_back(make_doc(i));
    auto inserted = nimbat::engine::insert_many(c, std::move(docs), false);
    if (!inserted) {
      std::fprintf(stderr, "insert: %s\n", inserted.error().to_string().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t small = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 25000;
  size_t large = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  std::printf("bulk insert, 1 unique + 2 plain indexes\n");
  std::printf("%-18s %10s %10s %14s %14s %8s\n", "mode", "small", "large", "small us/doc",
              "large us/doc", "growth");
  for (size_t batch : {size_t{0}, BATCH}) {
    double t_small = run(small, batch ? batch : small);
    double t_large = run(large, batch ? batch : large);
    double per_small = t_small * 1e6 / static_cast<double>(small);
    double per_large = t_large * 1e6 / static_cast<double>(large);
    std::printf("%-18s %9.2fs %9.2fs %14.1f %14.1f %7.2fx\n",
                batch ? "batches of 1000" : "one insert_many", t_small, t_large, per_small,
                per_large, per_large / per_small);
  }
  std::printf(
      "growth = time per document at the large size / at the small size "
      "(1.0 is linear total time; %zux more documents)\n",
      large / (small ? small : 1));
  return 0;
}
