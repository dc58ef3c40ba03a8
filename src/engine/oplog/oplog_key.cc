#include "engine/oplog/oplog_key.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/oplog/oplog_trim.h"
#include "engine/storage/table_incarnations.h"
#include "engine/values/clock.h"

namespace nimbat::engine {

// Bumped in a forked child, so that it never hands out the random bytes its parent held.
static std::atomic<uint64_t> fork_generation{0};

// The operating system's random bytes, read a block at a time per thread: one system call per
// record showed in bulk inserts.
Result<std::array<uint8_t, 16>, OplogError> random_bytes_16() {
  static std::once_flag registered;
  std::call_once(registered,
                 [] { pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); }); });
  struct Pool {
    std::array<uint8_t, 512> bytes{};
    size_t used = 512;
    uint64_t generation = 0;
  };
  thread_local Pool pool;
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {
    pool.used = pool.bytes.size();
    pool.generation = generation;
  }
  if (pool.used + 16 > pool.bytes.size()) {
    size_t filled = 0;
    while (filled < pool.bytes.size()) {
      const ssize_t n = getrandom(pool.bytes.data() + filled, pool.bytes.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(
            OplogError::other(std::string("cannot read the operating system's random source: ") +
                              std::strerror(errno)));
      }
      filled += static_cast<size_t>(n);
    }
    pool.used = 0;
  }
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  // Bytes handed out are not kept.
  std::memset(pool.bytes.data() + pool.used, 0, out.size());
  pool.used += out.size();
  return out;
}

namespace {

// The 20 zero-padded decimal digits of `nanos`, written over `out[0, 20)`.
void write_time_digits(char* out, uint64_t nanos) {
  std::fill(out, out + 20, '0');
  for (size_t pos = 20; nanos != 0; nanos /= 10) out[--pos] = static_cast<char>('0' + nanos % 10);
}

}  // namespace

std::string oplog_time_prefix(uint64_t nanos) {
  std::string prefix(20, '0');
  write_time_digits(prefix.data(), nanos);
  return prefix;
}

namespace {
constexpr std::string_view NIL_UUID_PART = "-00000000-0000-0000-0000-000000000000";
}  // namespace

std::string oplog_position_key(uint64_t nanos) {
  return oplog_time_prefix(nanos) + std::string(NIL_UUID_PART);
}

bool is_oplog_position_key(std::string_view key) {
  return key.size() == OPLOG_KEY_LENGTH && key.substr(20) == NIL_UUID_PART &&
         oplog_key_time(key).has_value();
}

std::string format_oplog_key(uint64_t nanos, const std::array<uint8_t, 16>& random) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::array<uint8_t, 16> b = random;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant

  // Written in place: every insert draws one.
  std::string key(OPLOG_KEY_LENGTH, '0');
  write_time_digits(key.data(), nanos);
  size_t at = 20;
  key[at++] = '-';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) key[at++] = '-';
    key[at++] = HEX[b[i] >> 4];
    key[at++] = HEX[b[i] & 0x0F];
  }
  return key;
}

std::optional<uint64_t> oplog_key_time(std::string_view key) {
  if (key.size() < 20) return std::nullopt;
  uint64_t t = 0;
  bool saturated = false;
  for (char c : key.substr(0, 20)) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (t > (std::numeric_limits<uint64_t>::max() - digit) / 10) saturated = true;
    if (!saturated) t = t * 10 + digit;
  }
  return saturated ? std::numeric_limits<uint64_t>::max() : t;
}

namespace {

// The last key time handed out per (database, oplog table) in this process. The weak handle
// tells a live database from a later one that happens to reuse its address; a stale entry is
// seeded again.
struct TableClock {
  std::weak_ptr<tarn::Database> database;
  uint64_t last = 0;
};

struct Clocks {
  std::mutex mutex;
  std::map<std::pair<const tarn::Database*, std::string>, TableClock, std::less<>> tables;
};

Clocks& clocks() {
  static Clocks* c = new Clocks();  // never destroyed: writers may run during static teardown
  return *c;
}

// The time of the table's last key as committed, or of the last key removed from it when that
// is later (0 for a table that has neither, or a key without a time part): a key drawn after a
// restart never sorts below the rows the table once held.
Result<uint64_t, OplogError> last_key_time(const TarnBackend& backend, std::string_view table) {
  auto trimmed = read_oplog_trim_point(*backend.database(), table);
  if (!trimmed) return std::unexpected(OplogError(trimmed.error()));
  const uint64_t removed =
      *trimmed ? oplog_key_time((*trimmed)->removed_through).value_or(0) : uint64_t{0};
  TarnCursor cursor = backend.open_cursor(table);
  auto seeked =
      cursor.seek(tarn::Bound::unbounded(), tarn::Bound::unbounded(), tarn::Direction::Reverse);
  if (!seeked) {
    if (seeked.error().is_not_found()) return removed;
    return std::unexpected(OplogError(seeked.error()));
  }
  auto stepped = cursor.next();
  if (!stepped) {
    if (stepped.error().is_not_found()) return removed;
    return std::unexpected(OplogError(stepped.error()));
  }
  const std::optional<ByteView> key = cursor.key_view();
  if (!key) return removed;
  return std::max(removed, oplog_key_time(as_text(*key)).value_or(0));
}

bool is_current(const TableClock& clock, const std::shared_ptr<tarn::Database>& db) {
  const std::shared_ptr<tarn::Database> held = clock.database.lock();
  return held && held == db;
}

}  // namespace

Result<uint64_t, OplogError> next_oplog_time(const TarnBackend& backend, std::string_view table) {
  const std::shared_ptr<tarn::Database>& db = backend.database();
  auto id = std::make_pair(static_cast<const tarn::Database*>(db.get()), std::string(table));
  Clocks& c = clocks();

  bool seeded;
  {
    std::lock_guard lock(c.mutex);
    auto it = c.tables.find(id);
    seeded = it != c.tables.end() && is_current(it->second, db);
  }
  // Seeding reads storage, which must not happen under the clock mutex.
  uint64_t seed = 0;
  if (!seeded) seed = NB_TRY(last_key_time(backend, table));

  std::lock_guard lock(c.mutex);
  TableClock& clock = c.tables[id];
  if (!is_current(clock, db)) {
    clock.database = db;
    clock.last = seed;
  } else if (seed > clock.last) {
    clock.last = seed;
  }
  // The process's logical clock, past this table's last key: a key's time also sorts after every
  // cluster time handed out before it.
  clock.last = next_tick_after(clock.last);
  return clock.last;
}

Result<uint64_t, OplogError> newest_oplog_time(const TarnBackend& backend) {
  auto tables = backend.list_tables();
  if (!tables) return std::unexpected(OplogError(tables.error()));
  uint64_t newest = 0;
  for (const std::string& table : *tables) {
    if (!table.starts_with(OPLOG_TABLE_PREFIX)) continue;
    // A table that cannot be read counts nothing here (the file still opens, for verify to tell
    // what is damaged); its own writes seed their clock from it, and fail there.
    if (auto last = last_key_time(backend, table)) newest = std::max(newest, *last);
  }
  // The drops and renames, whose ticks name the points where a stream of the table ended.
  auto snapshot = backend.read_snapshot();
  if (!snapshot) return std::unexpected(OplogError(snapshot.error()));
  for (const std::string& table : *tables) {
    if (table != INCARNATIONS_TABLE) continue;
    auto rows = snapshot->rows(table);
    if (!rows) return std::unexpected(OplogError(rows.error()));
    if (!*rows) break;
    for (;;) {
      auto row = (*rows)->next();
      if (!row) return std::unexpected(OplogError(backend_error_from_storage_error(row.error())));
      if (!*row) break;
      auto tick = incarnation_tick(as_text((**row).key), (**row).value);
      if (!tick) return std::unexpected(OplogError(tick.error()));
      newest = std::max(newest, *tick);
    }
  }
  return newest;
}

Result<std::string, OplogError> next_oplog_key(const TarnBackend& backend, std::string_view table) {
  const uint64_t nanos = NB_TRY(next_oplog_time(backend, table));
  const std::array<uint8_t, 16> random = NB_TRY(random_bytes_16());
  return format_oplog_key(nanos, random);
}

}  // namespace nimbat::engine
