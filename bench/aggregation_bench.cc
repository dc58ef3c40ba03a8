// Aggregation pipeline against SQLite over the same rows stored as JSON text.
//
// 1M documents of about 200 bytes (fields: _id, k with 1,000 distinct values, v, r random, and
// some padding text). Pipelines read them from a stream that decodes one BSON document per pull
// (as a collection scan does); SQLite reads its in-memory table and extracts fields with
// json_extract. Figures are rows per second, and the ratio pipeline/SQLite (> 1 means the
// pipeline is faster):
//   group      $group by k with $sum and $avg of v     GROUP BY json_extract(doc, '$.k')
//   top-k      $sort by r then $limit 10                ORDER BY json_extract(doc, '$.r') LIMIT 10
//   full sort  $sort by r, in memory                    ORDER BY json_extract(doc, '$.r')
// The full sort is run twice more in child processes over documents generated on the fly (so
// that nothing else is resident): in memory, and with a 16 MiB limit and disk use allowed. Each
// child reports its time and peak RSS; the spilled sort should take at most twice the in-memory
// time and stay under three times its limit.
//
//   aggregation_bench [documents]          (default 1000000)
//   aggregation_bench --only group|top-k|sort [documents]      (one pipeline alone, for profiling)
//   aggregation_bench --sort-child memory|spill documents    (internal)
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bson/codec.h"
#include "bson/extjson.h"
#include "engine/aggregation/pipeline.h"

namespace {

using nimbat::bson::Document;
using nimbat::bson::Value;
using nimbat::engine::DocumentStream;
using nimbat::engine::DocumentStreamPtr;
using nimbat::engine::PipelineOptions;
using nimbat::engine::StreamItem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t SPILL_LIMIT = 16 * 1024 * 1024;
constexpr const char* GROUP =
    R"([{"$group": {"_id": "$k", "s": {"$sum": "$v"}, "a": {"$avg": "$v"}}}])";
constexpr const char* TOP_K = R"([{"$sort": {"r": 1}}, {"$limit": 10}])";
constexpr const char* SORT = R"([{"$sort": {"r": 1}}])";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "aggregation_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The fields of row i, from which both the BSON document and the JSON text are built.
struct Row {
  int64_t id;
  int32_t k;
  double v;
  int64_t r;
  std::string name;
  std::string email;
  std::string note;
};

Row make_row(uint64_t i) {
  uint64_t h = mix(i);
  Row row;
  row.id = static_cast<int64_t>(i);
  row.k = static_cast<int32_t>(h % 1000);
  row.v = static_cast<double>(mix(h) % 100000) / 100.0;
  row.r = static_cast<int64_t>(mix(h + 1) >> 1);
  char buf[64];
  std::snprintf(buf, sizeof buf, "user-%08" PRIu64, i);
  row.name = buf;
  std::snprintf(buf, sizeof buf, "user%08" PRIu64 "@example.com", h % 100000000);
  row.email = buf;
  row.note = "note " + std::to_string(h % 977) +
             " lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do";
  return row;
}

Document make_document(const Row& row) {
  return Document{{"_id", Value(row.id)},
                  {"k", Value(row.k)},
                  {"v", Value(row.v)},
                  {"r", Value(row.r)},
                  {"name", Value(row.name)},
                  {"email", Value(row.email)},
                  {"active", Value(row.k % 2 == 0)},
                  {"note", Value(row.note)}};
}

std::string make_json(const Row& row) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                R"({"_id":%)" PRId64 R"(,"k":%d,"v":%.17g,"r":%)" PRId64
                R"(,"name":"%s","email":"%s","active":%s,"note":"%s"})",
                row.id, row.k, row.v, row.r, row.name.c_str(), row.email.c_str(),
                row.k % 2 == 0 ? "true" : "false", row.note.c_str());
  return buf;
}

// Decodes one stored document per pull, as a collection scan hands them out.
class DecodingStream final : public DocumentStream {
 public:
  DecodingStream(const std::vector<uint8_t>& bytes, const std::vector<size_t>& offsets)
      : bytes_(bytes), offsets_(offsets) {}
  StreamItem next() override {
    if (pos_ + 1 >= offsets_.size()) return std::nullopt;
    size_t begin = offsets_[pos_], end = offsets_[pos_ + 1];
    ++pos_;
    auto doc = nimbat::bson::decode({bytes_.data() + begin, end - begin});
    if (!doc) die("decode");
    return StreamItem(std::move(*doc));
  }

 private:
  const std::vector<uint8_t>& bytes_;
  const std::vector<size_t>& offsets_;
  size_t pos_ = 0;
};

// Builds every document when it is pulled; holds nothing.
class GeneratingStream final : public DocumentStream {
 public:
  explicit GeneratingStream(uint64_t n) : n_(n) {}
  StreamItem next() override {
    if (i_ >= n_) return std::nullopt;
    return StreamItem(make_document(make_row(i_++)));
  }

 private:
  uint64_t n_;
  uint64_t i_ = 0;
};

std::vector<Document> parse_pipeline(const char* json) {
  auto v = nimbat::bson::parse_extjson_value(json);
  if (!v) die(std::string("bad pipeline ") + json);
  std::vector<Document> stages;
  for (const auto& s : v->as<nimbat::bson::Array>()) stages.push_back(s.as<Document>());
  return stages;
}

// Runs the pipeline and pulls every result; returns the number of results.
size_t run_pipeline(DocumentStreamPtr input, const char* pipeline,
                    const PipelineOptions& options = {}) {
  auto stages = parse_pipeline(pipeline);
  auto out = nimbat::engine::execute_pipeline(std::move(input), stages, options);
  if (!out) die(out.error().to_string());
  size_t n = 0;
  while (auto item = (*out)->next()) {
    if (!*item) die(item->error().to_string());
    ++n;
  }
  return n;
}

class Sqlite {
 public:
  Sqlite() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) die("sqlite open");
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, doc TEXT NOT NULL)");
  }
  ~Sqlite() { sqlite3_close(db_); }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      die(std::string("sqlite: ") + (err ? err : "?"));
    }
  }

  void load(uint64_t n) {
    exec("BEGIN");
    sqlite3_stmt* insert = prepare("INSERT INTO t(id, doc) VALUES (?, ?)");
    for (uint64_t i = 0; i < n; ++i) {
      Row row = make_row(i);
      std::string json = make_json(row);
      sqlite3_bind_int64(insert, 1, row.id);
      sqlite3_bind_text(insert, 2, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) die("sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
  }

  // Steps through every result row, reading its columns; returns the number of rows.
  size_t query(const char* sql) {
    sqlite3_stmt* stmt = prepare(sql);
    size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) (void)sqlite3_column_text(stmt, c);
      ++rows;
    }
    if (rc != SQLITE_DONE) die(std::string("sqlite: ") + sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      die(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
    }
    return stmt;
  }
  sqlite3* db_ = nullptr;
};

// The sort child: times the full sort over generated documents and reports its peak RSS.
int sort_child(const char* mode, uint64_t n) {
  PipelineOptions options;
  bool spill = std::strcmp(mode, "spill") == 0;
  if (spill) {
    options.memory_limit_bytes = SPILL_LIMIT;
    options.allow_disk_use = true;
  }
  auto start = Clock::now();
  size_t out = run_pipeline(std::make_unique<GeneratingStream>(n), SORT, options);
  double secs = seconds_since(start);
  if (out != n) die("sort child lost documents");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %ld\n", secs, usage.ru_maxrss);
  return 0;
}

struct ChildResult {
  double seconds;
  long max_rss_kib;
};

ChildResult run_sort_child(const char* mode, uint64_t n, const std::string& spill_dir) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd =
      "TMPDIR='" + spill_dir + "' '" + self + "' --sort-child " + mode + " " + std::to_string(n);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) die("popen");
  ChildResult r{};
  if (std::fscanf(p, "%lf %ld", &r.seconds, &r.max_rss_kib) != 2) die("sort child output");
  if (pclose(p) != 0) die("sort child failed");
  return r;
}

template <class F>
double time_it(F&& f) {
  auto start = Clock::now();
  f();
  return seconds_since(start);
}

void report(const char* label, uint64_t n, double ours, double sqlite) {
  std::printf("%-12s %14.0f %14.0f   %6.2fx\n", label, n / ours, n / sqlite, sqlite / ours);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--sort-child") == 0) {
    return sort_child(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  const char* only = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--only") == 0) {
    only = argv[2];
    argv += 2;
    argc -= 2;
  }
  uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;

  std::vector<uint8_t> bytes;
  std::vector<size_t> offsets{0};
  for (uint64_t i = 0; i < n; ++i) {
    if (!nimbat::bson::encode(make_document(make_row(i)), bytes)) die("encode");
    offsets.push_back(bytes.size());
  }
  auto scan = [&] { return std::make_unique<DecodingStream>(bytes, offsets); };
  if (only) {
    const char* pipeline = std::strcmp(only, "group") == 0   ? GROUP
                           : std::strcmp(only, "top-k") == 0 ? TOP_K
                                                             : SORT;
    std::printf("%s: %.0f rows/s\n", only, n / time_it([&] { run_pipeline(scan(), pipeline); }));
    return 0;
  }
  Sqlite sqlite;
  sqlite.load(n);
  std::printf("aggregation benchmark: %" PRIu64
              " documents, %.0f bytes of BSON each on average\n\n",
              n, static_cast<double>(bytes.size()) / static_cast<double>(n));
  std::printf("%-12s %14s %14s   %7s\n", "rows/s", "pipeline", "SQLite", "ratio");

  size_t groups = 0, sqlite_groups = 0;
  double group = time_it([&] { groups = run_pipeline(scan(), GROUP); });
  double sqlite_group = time_it([&] {
    sqlite_groups = sqlite.query(
        "SELECT json_extract(doc, '$.k') AS k, sum(json_extract(doc, '$.v')), "
        "avg(json_extract(doc, '$.v')) FROM t GROUP BY k");
  });
  if (groups != sqlite_groups) die("group counts differ");
  report("group", n, group, sqlite_group);

  double topk = time_it([&] { run_pipeline(scan(), TOP_K); });
  double sqlite_topk = time_it(
      [&] { sqlite.query("SELECT doc FROM t ORDER BY json_extract(doc, '$.r') LIMIT 10"); });
  report("top-k", n, topk, sqlite_topk);

  double sort = time_it([&] { run_pipeline(scan(), SORT); });
  double sqlite_sort =
      time_it([&] { sqlite.query("SELECT doc FROM t ORDER BY json_extract(doc, '$.r')"); });
  report("full sort", n, sort, sqlite_sort);

  std::string spill_dir =
      (std::filesystem::temp_directory_path() / ("nimbat-bench-spill-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(spill_dir);
  ChildResult in_memory = run_sort_child("memory", n, spill_dir);
  ChildResult spilled = run_sort_child("spill", n, spill_dir);
  bool left_behind = !std::filesystem::is_empty(spill_dir);
  std::filesystem::remove_all(spill_dir);

  double limit_mib = SPILL_LIMIT / 1048576.0;
  double spilled_mib = spilled.max_rss_kib / 1024.0;
  std::printf("\nfull sort over generated documents (child processes)\n");
  std::printf("  in memory          %10.0f rows/s   peak RSS %7.1f MiB\n", n / in_memory.seconds,
              in_memory.max_rss_kib / 1024.0);
  std::printf("  spilled, %2.0f MiB    %10.0f rows/s   peak RSS %7.1f MiB (%.2fx the limit)\n",
              limit_mib, n / spilled.seconds, spilled_mib, spilled_mib / limit_mib);
  std::printf("  spilled time / in-memory time: %.2f\n", spilled.seconds / in_memory.seconds);

  bool ok = sqlite_group / group >= 1.0 && sqlite_topk / topk >= 1.0 &&
            spilled.seconds <= 2 * in_memory.seconds && spilled_mib < 3 * limit_mib && !left_behind;
  if (left_behind) std::printf("spill files were left behind\n");
  std::printf(
      "\ntargets %s (group and top-k >= 1.0x SQLite; spilled sort within 2x of the "
      "in-memory sort, peak RSS under 3x its limit)\n",
      ok ? "met" : "missed");
  return 0;
}
