// tarn against LMDB and SQLite at equal durability, in one run.
//
//   tarn_bench [--dir DIR] [--keys N] [--seconds S] [--rounds N] [--engines LIST] [--phases LIST]
//
// --rounds N measures every engine N times, taking turns, and prints each figure's median: the
// speed of a shared machine drifts by more than the differences worth seeing.
// --engines (tarn,lmdb,sqlite) and --phases (commits,bulk,scan,gets,cold,mixed) pick a subset,
// e.g. to profile one phase of one engine; the bulk load still runs when a later phase needs its
// keys, and a picked scan, gets or cold phase repeats for about S seconds so that it dominates a
// profile.
//
// Every engine works on 16-byte keys and 100-byte values in a fresh file under DIR (default: the
// current directory). Durability is the same for all three: a commit returns only after its data
// is on stable storage (tarn: one fdatasync per commit; LMDB: default flags, which sync on every
// commit; SQLite: WAL with synchronous=FULL). The machine's raw pwrite + fdatasync rate is printed
// first as the physical limit of any durable commit.
//
// Figures: durable single-put commits/s, bulk load of N keys in one transaction, random point gets
// over the loaded keys (warm: after the load and a scan), full scan rows/s, the first scan and the
// first pass of point gets after the database was closed and opened again (the engine's own caches
// are empty, the operating system's are not: this is what filling the caches costs, page checks
// included), and 4 readers doing point gets while 1 writer makes durable single-put commits. Each
// figure is followed by tarn's ratio to each peer (> 1 means tarn is faster).
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/tarn.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t KEY_LEN = 16;
constexpr size_t VALUE_LEN = 100;
constexpr int READERS = 4;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tarn_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Key i: a bijective 64-bit mix of i in the first 8 bytes (so keys arrive in random order) and
// i itself in the last 8.
std::array<uint8_t, KEY_LEN> make_key(uint64_t i) {
  uint64_t x = i + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  std::array<uint8_t, KEY_LEN> key;
  for (int b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(x >> (56 - 8 * b));
  for (int b = 0; b < 8; ++b) key[8 + b] = static_cast<uint8_t>(i >> (56 - 8 * b));
  return key;
}

std::array<uint8_t, VALUE_LEN> make_value(uint64_t i) {
  std::array<uint8_t, VALUE_LEN> value;
  for (size_t b = 0; b < VALUE_LEN; ++b) value[b] = static_cast<uint8_t>(i * 31 + b);
  return value;
}

struct Figures {
  double commits = 0;      // durable single-put commits per second
  double bulk = 0;         // rows per second, one transaction
  double gets = 0;         // point gets per second
  double scan = 0;         // rows per second
  double cold_scan = 0;    // rows per second of the first scan after a reopen
  double cold_gets = 0;    // point gets per second of the first pass after a reopen
  double mixed_reads = 0;  // point gets per second of the 4 readers together
  double mixed_commits = 0;
};

// Each figure's median over the rounds: the machine's speed drifts within a run, and the engines
// taking turns round by round see the same drift.
Figures median_of(const std::vector<Figures>& rounds) {
  if (rounds.empty()) return {};
  auto median = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& r : rounds) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  Figures m;
  for (double Figures::*field :
       {&Figures::commits, &Figures::bulk, &Figures::gets, &Figures::scan, &Figures::cold_scan,
        &Figures::cold_gets, &Figures::mixed_reads, &Figures::mixed_commits}) {
    m.*field = median(field);
  }
  return m;
}

// The common shape of the three engines, so every figure is measured by the same loop.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  // One durable commit holding one put.
  virtual void put_commit(uint64_t i) = 0;
  // N puts in one durable commit.
  virtual void bulk_load(uint64_t first, uint64_t count) = 0;
  // Looks up every listed key in one read transaction; returns how many were found.
  virtual uint64_t point_gets(const std::vector<uint64_t>& ids) = 0;
  // Reads every row; returns the count.
  virtual uint64_t full_scan() = 0;
  // Closes the database and opens it again, so that the engine's own caches start empty.
  virtual void reopen() = 0;
};

// ---- tarn

class TarnEngine final : public Engine {
 public:
  explicit TarnEngine(std::string path) : path_(std::move(path)) { open(); }
  const char* name() const override { return "tarn"; }

  void reopen() override {
    db_.reset();
    open();
  }

  void put_commit(uint64_t i) override { bulk_load(i, 1); }

  void bulk_load(uint64_t first, uint64_t count) override {
    auto txn = db_->begin_write();
    if (!txn) die("tarn begin_write: " + txn.error().to_string());
    {
      auto table = txn->open_table("bench");
      if (!table) die("tarn open_table: " + table.error().to_string());
      for (uint64_t i = first; i < first + count; ++i) {
        auto key = make_key(i);
        auto value = make_value(i);
        auto r = table->insert(key, value);
        if (!r) die("tarn insert: " + r.error().to_string());
      }
    }
    auto committed = txn->commit();
    if (!committed) die("tarn commit: " + committed.error().to_string());
  }

  uint64_t point_gets(const std::vector<uint64_t>& ids) override {
    auto txn = db_->begin_read();
    if (!txn) die("tarn begin_read: " + txn.error().to_string());
    auto table = txn->open_table("bench");
    if (!table) die("tarn open_table: " + table.error().to_string());
    uint64_t found = 0;
    for (uint64_t i : ids) {
      auto key = make_key(i);
      auto r = table->get(key);
      if (!r) die("tarn get: " + r.error().to_string());
      if (*r && (*r)->value().size() == VALUE_LEN) ++found;
    }
    return found;
  }

  uint64_t full_scan() override {
    auto txn = db_->begin_read();
    if (!txn) die("tarn begin_read: " + txn.error().to_string());
    auto table = txn->open_table("bench");
    if (!table) die("tarn open_table: " + table.error().to_string());
    auto range = table->iter();
    if (!range) die("tarn iter: " + range.error().to_string());
    uint64_t rows = 0;
    uint64_t bytes = 0;
    while (true) {
      auto entry = range->next();
      if (!entry) die("tarn next: " + entry.error().to_string());
      if (!*entry) break;
      bytes += (*entry)->key.size() + (*entry)->value.size();
      ++rows;
    }
    if (bytes != rows * (KEY_LEN + VALUE_LEN)) die("tarn scan: wrong entry sizes");
    return rows;
  }

 private:
  void open() {
    auto db = nimbat::tarn::open_database(path_);
    if (!db) die("tarn open: " + db.error().to_string());
    db_ = *db;
  }

  std::string path_;
  std::shared_ptr<nimbat::tarn::Database> db_;
};

// ---- LMDB

void lmdb_check(int rc, const char* what) {
  if (rc != 0) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

class LmdbEngine final : public Engine {
 public:
  explicit LmdbEngine(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    open();
  }
  ~LmdbEngine() override { mdb_env_close(env_); }
  const char* name() const override { return "LMDB"; }

  void reopen() override {
    mdb_env_close(env_);
    env_ = nullptr;
    open();
  }

  void open() {
    lmdb_check(mdb_env_create(&env_), "env_create");
    lmdb_check(mdb_env_set_mapsize(env_, size_t{16} << 30), "set_mapsize");
    lmdb_check(mdb_env_set_maxreaders(env_, 64), "set_maxreaders");
    // Default flags: every commit is synced (fdatasync of the data, then of the meta page).
    lmdb_check(mdb_env_open(env_, dir_.c_str(), 0, 0644), "env_open");
    MDB_txn* txn;
    lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi_open");
    lmdb_check(mdb_txn_commit(txn), "commit");
  }

  void put_commit(uint64_t i) override { bulk_load(i, 1); }

  void bulk_load(uint64_t first, uint64_t count) override {
    MDB_txn* txn;
    lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    for (uint64_t i = first; i < first + count; ++i) {
      auto key = make_key(i);
      auto value = make_value(i);
      MDB_val k{KEY_LEN, key.data()};
      MDB_val v{VALUE_LEN, value.data()};
      lmdb_check(mdb_put(txn, dbi_, &k, &v, 0), "put");
    }
    lmdb_check(mdb_txn_commit(txn), "commit");
  }

  uint64_t point_gets(const std::vector<uint64_t>& ids) override {
    MDB_txn* txn;
    lmdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    uint64_t found = 0;
    for (uint64_t i : ids) {
      auto key = make_key(i);
      MDB_val k{KEY_LEN, key.data()};
      MDB_val v;
      int rc = mdb_get(txn, dbi_, &k, &v);
      if (rc == 0 && v.mv_size == VALUE_LEN)
        ++found;
      else if (rc != MDB_NOTFOUND)
        lmdb_check(rc, "get");
    }
    mdb_txn_abort(txn);
    return found;
  }

  uint64_t full_scan() override {
    MDB_txn* txn;
    lmdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    MDB_cursor* cursor;
    lmdb_check(mdb_cursor_open(txn, dbi_, &cursor), "cursor_open");
    MDB_val k, v;
    uint64_t rows = 0;
    uint64_t bytes = 0;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    while (rc == 0) {
      bytes += k.mv_size + v.mv_size;
      ++rows;
      rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
    if (rc != MDB_NOTFOUND) lmdb_check(rc, "cursor_get");
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    if (bytes != rows * (KEY_LEN + VALUE_LEN)) die("lmdb scan: wrong entry sizes");
    return rows;
  }

 private:
  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---- SQLite

class SqliteConnection {
 public:
  explicit SqliteConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      die("sqlite open: " + std::string(sqlite3_errmsg(db_)));
    }
    sqlite3_busy_timeout(db_, 10000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA cache_size=-262144");  // 256 MiB, so the warm figures run from memory
    exec("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
    insert_ = prepare("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)");
    get_ = prepare("SELECT v FROM kv WHERE k = ?");
    scan_ = prepare("SELECT k, v FROM kv ORDER BY k");
  }
  ~SqliteConnection() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(get_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
  }

  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      die(std::string("sqlite ") + sql + ": " + text);
    }
  }

  void insert(uint64_t i) {
    auto key = make_key(i);
    auto value = make_value(i);
    sqlite3_bind_blob(insert_, 1, key.data(), KEY_LEN, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_, 2, value.data(), VALUE_LEN, SQLITE_TRANSIENT);
    if (sqlite3_step(insert_) != SQLITE_DONE) die("sqlite insert: " + error());
    sqlite3_reset(insert_);
  }

  bool get(uint64_t i) {
    auto key = make_key(i);
    sqlite3_bind_blob(get_, 1, key.data(), KEY_LEN, SQLITE_STATIC);
    int rc = sqlite3_step(get_);
    bool found = rc == SQLITE_ROW && sqlite3_column_bytes(get_, 0) == VALUE_LEN &&
                 sqlite3_column_blob(get_, 0) != nullptr;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) die("sqlite get: " + error());
    sqlite3_reset(get_);
    return found;
  }

  uint64_t scan() {
    uint64_t rows = 0;
    uint64_t bytes = 0;
    int rc;
    while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
      sqlite3_column_blob(scan_, 0);
      sqlite3_column_blob(scan_, 1);
      bytes += sqlite3_column_bytes(scan_, 0) + sqlite3_column_bytes(scan_, 1);
      ++rows;
    }
    if (rc != SQLITE_DONE) die("sqlite scan: " + error());
    sqlite3_reset(scan_);
    if (bytes != rows * (KEY_LEN + VALUE_LEN)) die("sqlite scan: wrong entry sizes");
    return rows;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) die("sqlite prepare");
    return stmt;
  }
  std::string error() { return sqlite3_errmsg(db_); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// SQLite connections must not be shared between threads here, so each reader thread opens its
// own (kept per thread for the life of the engine).
class SqliteEngine final : public Engine {
 public:
  explicit SqliteEngine(std::string path)
      : path_(std::move(path)), writer_(std::make_unique<SqliteConnection>(path_)) {}
  const char* name() const override { return "SQLite"; }

  // Every connection goes (each has its own page cache); readers open new ones on their next use.
  void reopen() override {
    writer_.reset();
    ++generation_;
    writer_ = std::make_unique<SqliteConnection>(path_);
  }

  void put_commit(uint64_t i) override { writer_->insert(i); }

  void bulk_load(uint64_t first, uint64_t count) override {
    writer_->exec("BEGIN");
    for (uint64_t i = first; i < first + count; ++i) writer_->insert(i);
    writer_->exec("COMMIT");
  }

  uint64_t point_gets(const std::vector<uint64_t>& ids) override {
    SqliteConnection& c = reader();
    c.exec("BEGIN");
    uint64_t found = 0;
    for (uint64_t i : ids) found += c.get(i) ? 1 : 0;
    c.exec("COMMIT");
    return found;
  }

  uint64_t full_scan() override {
    SqliteConnection& c = reader();
    c.exec("BEGIN");
    uint64_t rows = c.scan();
    c.exec("COMMIT");
    return rows;
  }

 private:
  SqliteConnection& reader() {
    thread_local std::unique_ptr<SqliteConnection> connection;
    thread_local const SqliteEngine* owner = nullptr;
    thread_local uint64_t opened_in = 0;
    if (!connection || owner != this || opened_in != generation_) {
      connection.reset();
      connection = std::make_unique<SqliteConnection>(path_);
      owner = this;
      opened_in = generation_;
    }
    return *connection;
  }

  std::string path_;
  std::unique_ptr<SqliteConnection> writer_;
  std::atomic<uint64_t> generation_{0};
};

// ---- The physical limit

double raw_fdatasync_rate(const std::string& path, double seconds) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("raw: open failed");
  std::vector<uint8_t> page(4096, 0xAB);
  constexpr uint64_t SPAN = 256;  // pages written in turn, like a small B-tree's working set
  for (uint64_t p = 0; p < SPAN; ++p) {
    if (::pwrite(fd, page.data(), page.size(), p * page.size()) != 4096) die("raw: pwrite");
  }
  if (::fsync(fd) != 0) die("raw: fsync");
  uint64_t ops = 0;
  auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    page[0] = static_cast<uint8_t>(ops);
    if (::pwrite(fd, page.data(), page.size(), (ops % SPAN) * page.size()) != 4096) {
      die("raw: pwrite");
    }
    if (::fdatasync(fd) != 0) die("raw: fdatasync");
    ++ops;
  }
  double rate = ops / seconds_since(start);
  ::close(fd);
  fs::remove(path);
  return rate;
}

// ---- Measurements

// Runs `step` repeatedly for about `seconds` (at least `min_ops` times); returns ops per second.
double rate_for(double seconds, uint64_t min_ops, const std::function<void(uint64_t)>& step) {
  uint64_t ops = 0;
  auto start = Clock::now();
  while (ops < min_ops || seconds_since(start) < seconds) step(ops++);
  return ops / seconds_since(start);
}

std::vector<uint64_t> random_ids(uint64_t count, uint64_t below, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint64_t> pick(0, below - 1);
  std::vector<uint64_t> ids(count);
  for (auto& id : ids) id = pick(rng);
  return ids;
}

struct Phases {
  bool commits = true;
  bool bulk = true;
  bool scan = true;
  bool gets = true;
  bool cold = true;
  bool mixed = true;
  // Only some phases were picked: the picked scan and gets repeat for the whole time.
  bool picked = false;
};

Figures measure(Engine& engine, uint64_t keys, double seconds, const Phases& phases) {
  Figures f;
  // Single-put commits go to ids past the bulk range, so they never collide with it.
  uint64_t next_single = keys;
  if (phases.commits) {
    std::fprintf(stderr, "  %s: durable commits\n", engine.name());
    f.commits = rate_for(seconds, 50, [&](uint64_t) { engine.put_commit(next_single++); });
  }
  if (!phases.bulk && !phases.scan && !phases.gets && !phases.cold && !phases.mixed) return f;

  std::fprintf(stderr, "  %s: bulk load\n", engine.name());
  auto start = Clock::now();
  engine.bulk_load(0, keys);
  f.bulk = keys / seconds_since(start);

  if (phases.scan) {
    std::fprintf(stderr, "  %s: scan\n", engine.name());
    uint64_t expected_rows = next_single;  // bulk keys plus the single puts
    engine.full_scan();                    // warms the caches
    start = Clock::now();
    uint64_t rows = 0;
    do {
      uint64_t seen = engine.full_scan();
      if (seen != expected_rows) {
        die(std::string(engine.name()) + ": scan saw " + std::to_string(seen) + " rows, expected " +
            std::to_string(expected_rows));
      }
      rows += seen;
    } while (phases.picked && seconds_since(start) < seconds);
    f.scan = rows / seconds_since(start);
  }

  if (phases.gets) {
    std::fprintf(stderr, "  %s: point gets\n", engine.name());
    std::vector<uint64_t> ids = random_ids(keys, keys, 42);
    engine.point_gets(ids);  // warm
    start = Clock::now();
    uint64_t done = 0;
    do {
      if (engine.point_gets(ids) != ids.size()) {
        die(std::string(engine.name()) + ": point gets missed keys");
      }
      done += ids.size();
    } while (phases.picked && seconds_since(start) < seconds);
    f.gets = done / seconds_since(start);
  }

  if (phases.cold) {
    std::fprintf(stderr, "  %s: first scan and gets after a reopen\n", engine.name());
    std::vector<uint64_t> ids = random_ids(keys, keys, 43);
    double scan_time = 0;
    double gets_time = 0;
    uint64_t rows = 0;
    uint64_t gets = 0;
    auto run_start = Clock::now();
    do {
      engine.reopen();
      start = Clock::now();
      rows += engine.full_scan();
      scan_time += seconds_since(start);
      engine.reopen();
      start = Clock::now();
      if (engine.point_gets(ids) != ids.size()) {
        die(std::string(engine.name()) + ": point gets after a reopen missed keys");
      }
      gets_time += seconds_since(start);
      gets += ids.size();
    } while (phases.picked && seconds_since(run_start) < seconds);
    f.cold_scan = rows / scan_time;
    f.cold_gets = gets / gets_time;
  }
  if (!phases.mixed) return f;

  std::fprintf(stderr, "  %s: %d readers + 1 writer\n", engine.name(), READERS);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&, r] {
      // Short read transactions: each batch is one snapshot, as a request would be.
      std::vector<uint64_t> batch = random_ids(1000, keys, 100 + r);
      uint64_t round = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (auto& id : batch) id = (id + 7919 * ++round) % keys;
        if (engine.point_gets(batch) != batch.size()) die("mixed: reader missed keys");
        reads.fetch_add(batch.size(), std::memory_order_relaxed);
      }
    });
  }
  start = Clock::now();
  uint64_t mixed_commits = 0;
  while (seconds_since(start) < seconds) {
    engine.put_commit(next_single++);
    ++mixed_commits;
  }
  double elapsed = seconds_since(start);
  stop = true;
  for (auto& t : readers) t.join();
  f.mixed_reads = reads.load() / elapsed;
  f.mixed_commits = mixed_commits / elapsed;
  return f;
}

// One round of one engine on a fresh file at `path`.
template <class E>
Figures measure_fresh(const fs::path& path, uint64_t keys, double seconds, const Phases& phases) {
  E engine(path.string());
  std::fprintf(stderr, "%s\n", engine.name());
  return measure(engine, keys, seconds, phases);
}

void print_row(const char* label, const char* unit, double tarn, double lmdb, double sqlite,
               const char* target) {
  std::printf("%-34s %14.0f %14.0f %14.0f   %6.2fx %6.2fx  %s\n", label, tarn, lmdb, sqlite,
              tarn / lmdb, tarn / sqlite, target);
  (void)unit;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  uint64_t keys = 1'000'000;
  double seconds = 3.0;
  int rounds = 1;
  bool engines[3] = {true, true, true};  // tarn, LMDB, SQLite
  Phases phases;
  auto picks = [](const std::string& list, const std::string& name) {
    return ("," + list + ",").find("," + name + ",") != std::string::npos;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--keys" && i + 1 < argc) {
      keys = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--engines" && i + 1 < argc) {
      std::string list = argv[++i];
      engines[0] = picks(list, "tarn");
      engines[1] = picks(list, "lmdb");
      engines[2] = picks(list, "sqlite");
    } else if (arg == "--phases" && i + 1 < argc) {
      std::string list = argv[++i];
      phases = Phases{picks(list, "commits"),
                      picks(list, "bulk"),
                      picks(list, "scan"),
                      picks(list, "gets"),
                      picks(list, "cold"),
                      picks(list, "mixed"),
                      true};
    } else {
      std::fprintf(stderr,
                   "usage: tarn_bench [--dir DIR] [--keys N] [--seconds S] [--rounds N] "
                   "[--engines LIST] [--phases LIST]\n");
      return 2;
    }
  }
  if (keys == 0) die("--keys must be positive");
  if (rounds < 1) die("--rounds must be positive");
  fs::path root = fs::path(dir) / ("tarn-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);

  double raw = 0;
  if (phases.commits) {
    std::fprintf(stderr, "raw pwrite+fdatasync\n");
    raw = raw_fdatasync_rate((root / "raw").string(), seconds);
  }

  std::vector<Figures> tarn_rounds, lmdb_rounds, sqlite_rounds;
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round + 1, rounds);
    fs::path at = root / ("round-" + std::to_string(round));
    fs::create_directories(at);
    if (engines[0]) {
      tarn_rounds.push_back(measure_fresh<TarnEngine>(at / "bench.tarn", keys, seconds, phases));
    }
    if (engines[1]) {
      lmdb_rounds.push_back(measure_fresh<LmdbEngine>(at / "lmdb", keys, seconds, phases));
    }
    if (engines[2]) {
      sqlite_rounds.push_back(
          measure_fresh<SqliteEngine>(at / "bench.sqlite", keys, seconds, phases));
    }
    fs::remove_all(at);
  }
  Figures t = median_of(tarn_rounds);
  Figures l = median_of(lmdb_rounds);
  Figures s = median_of(sqlite_rounds);
  fs::remove_all(root);

  std::printf("tarn benchmark: %llu keys of %zu bytes, values of %zu bytes, in %s",
              static_cast<unsigned long long>(keys), KEY_LEN, VALUE_LEN, dir.c_str());
  if (rounds > 1) std::printf("; medians of %d rounds, the engines taking turns", rounds);
  std::printf("\n");
  std::printf("physical limit: raw pwrite(4 KiB)+fdatasync %.0f/s\n\n", raw);
  std::printf("%-34s %14s %14s %14s   %7s %7s  %s\n", "figure (per second)", "tarn", "LMDB",
              "SQLite", "/LMDB", "/SQLite", "target");
  print_row("durable single-put commits", "", t.commits, l.commits, s.commits, "");
  std::printf("%-34s %14.2f %14.2f %14.2f   %s\n", "  as a fraction of raw fdatasync",
              t.commits / raw, l.commits / raw, s.commits / raw, "         tarn >= 0.90");
  print_row("bulk load, one transaction (rows)", "", t.bulk, l.bulk, s.bulk, "tarn >= 1.00x LMDB");
  print_row("random point gets (warm)", "", t.gets, l.gets, s.gets, "tarn >= 0.70x LMDB");
  print_row("full scan (rows)", "", t.scan, l.scan, s.scan, "tarn >= 1.00x LMDB");
  print_row("first scan after a reopen (rows)", "", t.cold_scan, l.cold_scan, s.cold_scan, "");
  print_row("first point gets after a reopen", "", t.cold_gets, l.cold_gets, s.cold_gets, "");
  print_row("4 readers + 1 writer: reads", "", t.mixed_reads, l.mixed_reads, s.mixed_reads, "");
  print_row("4 readers + 1 writer: commits", "", t.mixed_commits, l.mixed_commits, s.mixed_commits,
            "");

  // The targets compare against LMDB on every phase, so they are judged only on a full run.
  if (engines[0] && engines[1] && !phases.picked) {
    bool ok =
        t.commits >= 0.9 * raw && t.bulk >= l.bulk && t.gets >= 0.7 * l.gets && t.scan >= l.scan;
    std::printf("\ntargets %s\n", ok ? "met" : "missed");
  }
  return 0;
}
