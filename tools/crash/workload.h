// The deterministic write workload of the durability harnesses, and the model it is checked
// against.
//
// Transaction number `seq` of a run with seed `seed` is a pure function of the two: a handful of
// inserts and removals over three tables (and, rarely, the deletion of a whole table). Value sizes
// straddle the boundaries that change how a pair is stored: around a page (4096 bytes, where a
// leaf of one pair no longer fits one page) and around the larger page orders (8, 16, 32, 64 and
// 128 KiB). Keys come from a small space per table, so the file keeps growing and shrinking
// instead of only growing. Applying the transactions in order to a Model gives the content the
// database must show.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kvstore/tarn.h"

namespace nimbat::tarn::crash {

struct Op {
  enum class Kind : uint8_t { Insert, Remove, DeleteTable };
  Kind kind;
  std::string table;
  std::string key;
  std::string value;  // Insert only
};

inline uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() { return mix64(state_++); }
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t state_;
};

inline constexpr int TABLES = 3;
inline constexpr int KEYS_PER_TABLE = 400;

// Sizes around the boundaries where a pair's page changes size or order.
inline constexpr std::array<uint32_t, 30> VALUE_SIZES = {
    0,     1,     40,    300,   1000,  2000,  2040,  2048,  3500,  4000,
    4040,  4056,  4064,  4080,  4096,  4100,  6000,  8150,  8192,  8250,
    16300, 16384, 16500, 32700, 32768, 33000, 65400, 65536, 66000, 131000};

inline std::string table_name(int t) { return "t" + std::to_string(t); }

inline std::string key_name(uint64_t k) {
  std::string key = "key-" + std::to_string(k);
  // Some long keys too, so that keys alone can fill a good part of a page.
  if (k % 17 == 0) key += std::string(600 + (k % 5) * 300, 'k');
  return key;
}

// A value whose bytes tell which transaction and operation wrote it.
inline std::string make_value(uint64_t seq, uint32_t op, uint32_t size) {
  std::string value(size, '\0');
  uint64_t x = mix64(seq * 131 + op);
  for (uint32_t i = 0; i < size; ++i) {
    if (i % 8 == 0) x = mix64(x);
    value[i] = static_cast<char>(x >> (8 * (i % 8)));
  }
  return value;
}

inline std::vector<Op> transaction_ops(uint64_t seed, uint64_t seq) {
  Rng rng(mix64(seed) ^ (seq * 0x2545F4914F6CDD1Dull));
  std::vector<Op> ops;
  if (rng.below(60) == 0) {
    ops.push_back({Op::Kind::DeleteTable, table_name(static_cast<int>(rng.below(TABLES))), {}, {}});
  }
  uint32_t count = 1 + static_cast<uint32_t>(rng.below(12));
  for (uint32_t i = 0; i < count; ++i) {
    std::string table = table_name(static_cast<int>(rng.below(TABLES)));
    std::string key = key_name(rng.below(KEYS_PER_TABLE));
    if (rng.below(100) < 30) {
      ops.push_back({Op::Kind::Remove, table, key, {}});
      continue;
    }
    // Mostly small values; the large ones are what moves pages across orders.
    uint32_t size = rng.below(3) == 0 ? VALUE_SIZES[rng.below(VALUE_SIZES.size())]
                                      : static_cast<uint32_t>(rng.below(200));
    ops.push_back({Op::Kind::Insert, table, key, make_value(seq, i, size)});
  }
  return ops;
}

// What the database must hold: table name -> key -> value.
using Model = std::map<std::string, std::map<std::string, std::string>>;

inline void apply_ops(Model& model, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::Kind::DeleteTable:
        model.erase(op.table);
        break;
      case Op::Kind::Insert:
        model[op.table][op.key] = op.value;
        break;
      case Op::Kind::Remove:
        // Opening a table for writing creates it, so even a removal makes it exist.
        model[op.table].erase(op.key);
        break;
    }
  }
}

inline ByteView as_bytes(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Runs the operations in one write transaction and commits it. Returns the failure's text, or an
// empty string; `id`, when given, gets the transaction's id (the order of its commit) as soon as
// it began, and `on_id` is called with it then.
inline std::string run_transaction(Database& db, const std::vector<Op>& ops, uint64_t* id = nullptr,
                                   const std::function<void(uint64_t)>& on_id = {}) {
  auto txn = db.begin_write();
  if (!txn) return "begin_write: " + txn.error().to_string();
  if (id != nullptr) *id = txn->id().raw_id();
  if (on_id) on_id(txn->id().raw_id());
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::DeleteTable) {
      auto deleted = txn->delete_table(op.table);
      if (!deleted) return "delete_table: " + deleted.error().to_string();
      continue;
    }
    auto table = txn->open_table(op.table);
    if (!table) return "open_table: " + table.error().to_string();
    if (op.kind == Op::Kind::Insert) {
      auto r = table->insert(as_bytes(op.key), as_bytes(op.value));
      if (!r) return "insert: " + r.error().to_string();
    } else {
      auto r = table->remove(as_bytes(op.key));
      if (!r) return "remove: " + r.error().to_string();
    }
  }
  auto committed = txn->commit();
  if (!committed) return "commit: " + committed.error().to_string();
  return {};
}

// Everything the latest commit holds, read through a read transaction.
inline std::string read_all(Database& db, Model& out) {
  auto txn = db.begin_read();
  if (!txn) return "begin_read: " + txn.error().to_string();
  auto names = txn->list_tables();
  if (!names) return "list_tables: " + names.error().to_string();
  for (const std::string& name : *names) {
    auto table = txn->open_table(name);
    if (!table) return "open_table: " + table.error().to_string();
    auto& rows = out[name];
    auto range = table->iter();
    if (!range) return "iter: " + range.error().to_string();
    while (true) {
      auto entry = range->next();
      if (!entry) return "next: " + entry.error().to_string();
      if (!*entry) break;
      rows.emplace(std::string((*entry)->key.begin(), (*entry)->key.end()),
                   std::string((*entry)->value.begin(), (*entry)->value.end()));
    }
    if (rows.size() != table->len()) return "table " + name + ": len() differs from its rows";
  }
  return {};
}

// A short description of how two models differ (empty when equal).
inline std::string describe_difference(const Model& want, const Model& got) {
  for (const auto& [table, rows] : want) {
    auto it = got.find(table);
    if (it == got.end()) return "table " + table + " missing";
    for (const auto& [key, value] : rows) {
      auto row = it->second.find(key);
      if (row == it->second.end()) return table + "/" + key.substr(0, 12) + " missing";
      if (row->second != value) {
        return table + "/" + key.substr(0, 12) + " has " + std::to_string(row->second.size()) +
               " bytes, want " + std::to_string(value.size()) + " (or different bytes)";
      }
    }
    if (it->second.size() != rows.size()) {
      return table + " has " + std::to_string(it->second.size()) + " rows, want " +
             std::to_string(rows.size());
    }
  }
  for (const auto& [table, rows] : got) {
    if (!want.contains(table)) return "unexpected table " + table;
  }
  return {};
}

}  // namespace nimbat::tarn::crash
