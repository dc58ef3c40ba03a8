// TopStats: per namespace, a total time in microseconds and a count for each kind of operation.
// Counters wrap on overflow; a snapshot copies every entry under the mutex, so it is consistent
// across namespaces, and builds the dicts afterwards.
//
// The namespace text comes from outside (a command's database and first value, whatever the
// command), so only a valid namespace or database name gets an entry, and at most MAX_ENTRIES of
// them are kept: past that, recording a new one drops the one recorded least recently.
#include <array>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/protocol/namespace_rules.h"
#include "bindings/wire/services/service_types.h"

namespace nimbat::py {
namespace {

enum Pair : size_t {
  TOTAL,
  READ_LOCK,
  WRITE_LOCK,
  QUERIES,
  GETMORE,
  INSERT,
  UPDATE,
  REMOVE,
  COMMANDS
};
constexpr std::array<const char*, 9> PAIR_NAMES = {
    "total",  "readLock", "writeLock", "queries",  "getmore",
    "insert", "update",   "remove",    "commands",
};

struct Counter {
  uint64_t time = 0;  // unsigned, so that additions wrap
  uint64_t count = 0;
};
using TopEntry = std::array<Counter, PAIR_NAMES.size()>;

// Far more collections than a server of this kind holds, while all of them together take a few
// MiB (a name is at most 185 bytes).
constexpr size_t MAX_ENTRIES = 10000;

struct TopStatsData {
  struct Slot {
    TopEntry entry;
    std::list<std::string>::iterator recency;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Slot> entries;  // guarded by mutex
  std::list<std::string> recency;                 // guarded by mutex; most recently recorded first
};
using TopStatsObject = Instance<TopStatsData>;

// The pairs an operation adds to besides `total` ("total" itself counts twice there).
std::vector<Pair> pairs_for(std::string_view op) {
  if (op == "queries") return {QUERIES, READ_LOCK};
  if (op == "getmore") return {GETMORE, READ_LOCK};
  if (op == "insert") return {INSERT, WRITE_LOCK};
  if (op == "update") return {UPDATE, WRITE_LOCK};
  if (op == "remove") return {REMOVE, WRITE_LOCK};
  if (op == "readLock") return {READ_LOCK};
  if (op == "writeLock") return {WRITE_LOCK};
  if (op == "total") return {TOTAL};
  return {COMMANDS};
}

NB_DOC(kTopStatsDoc, "TopStats",
       "TopStats()\n--\n\n"
       "Per-namespace microsecond aggregates for MongoDB `top`-style server stats.");
NB_DOC(kRecordDoc, "record", "record($self, ns, op, micros)\n--\n\n");
NB_DOC(kSnapshotDoc, "snapshot", "snapshot($self)\n--\n\n");

PyObject* new_top_stats(PyTypeObject* type, Args&) { return new_instance<TopStatsData>(type); }

// "<db>" or "<db>.<collection>" by the server's name rules.
bool valid_namespace(std::string_view ns) {
  const size_t dot = ns.find('.');
  if (dot == std::string_view::npos) return wire::check_database_name(ns).has_value();
  return wire::check_namespace(ns.substr(0, dot), ns.substr(dot + 1)).has_value();
}

// The entry of `ns`, made (dropping the least recently recorded one when full) if it is new, and
// now the most recently recorded. Caller holds the mutex.
TopEntry& entry_for(TopStatsData& stats, std::string_view ns) {
  auto it = stats.entries.find(std::string(ns));
  if (it != stats.entries.end()) {
    stats.recency.splice(stats.recency.begin(), stats.recency, it->second.recency);
    return it->second.entry;
  }
  if (stats.entries.size() >= MAX_ENTRIES) {
    stats.entries.erase(stats.recency.back());
    stats.recency.pop_back();
  }
  stats.recency.emplace_front(ns);
  return stats.entries
      .emplace(stats.recency.front(), TopStatsData::Slot{TopEntry{}, stats.recency.begin()})
      .first->second.entry;
}

// A command that names no valid namespace (refused, or one whose first value is no collection
// name) is counted nowhere; its text, a NUL byte included, never becomes a key of the reply.
void add_record(TopStatsData& stats, std::string_view ns, std::string_view op, uint64_t micros) {
  if (!valid_namespace(ns)) return;
  std::lock_guard<std::mutex> lock(stats.mutex);
  TopEntry& entry = entry_for(stats, ns);
  auto add = [&](Pair p) {
    entry[p].time += micros;
    entry[p].count += 1;
  };
  add(TOTAL);
  for (Pair p : pairs_for(op)) add(p);
}

PyObject* record(PyObject* self, Args& args) {
  const std::string_view ns = NB_TRY_PY(args.str(0));
  const std::string_view op = NB_TRY_PY(args.str(1));
  const uint64_t micros = static_cast<uint64_t>(NB_TRY_PY(args.i64(2)));
  add_record(TopStatsObject::of(self)->data, ns, op, micros);
  Py_RETURN_NONE;
}

PyObject* snapshot(PyObject* self, Args&) {
  TopStatsData& stats = TopStatsObject::of(self)->data;
  std::vector<std::pair<std::string, TopEntry>> copies;
  {
    std::lock_guard<std::mutex> lock(stats.mutex);
    copies.reserve(stats.entries.size());
    for (const auto& [ns, slot] : stats.entries) copies.emplace_back(ns, slot.entry);
  }
  PyRef result = NB_TRY_PY(checked(PyDict_New()));
  for (const auto& [ns, entry] : copies) {
    PyRef pairs = NB_TRY_PY(checked(PyDict_New()));
    for (size_t i = 0; i < PAIR_NAMES.size(); ++i) {
      PyRef pair = NB_TRY_PY(checked(PyDict_New()));
      if (!put(pair.get(), "time", new_int(static_cast<int64_t>(entry[i].time))) ||
          !put(pair.get(), "count", new_int(static_cast<int64_t>(entry[i].count))) ||
          !put(pairs.get(), PAIR_NAMES[i], pair.release())) {
        return nullptr;
      }
    }
    PyRef key = NB_TRY_PY(checked(new_str(ns)));
    if (PyDict_SetItem(result.get(), key.get(), pairs.get()) < 0) return nullptr;
  }
  return result.release();
}

PyMethodDef g_top_stats_methods[] = {
    NB_FASTCALL(kRecordDoc, record),
    NB_NOARGS(kSnapshotDoc, snapshot),
    NB_METHODS_END,
};
PyType_Slot g_top_stats_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kTopStatsDoc, new_top_stats>)},
    {Py_tp_methods, g_top_stats_methods},
    {0, nullptr},
};
LazyType g_top_stats_type({"nimbat._nimbat_core.TopStats", kTopStatsDoc.text,
                           sizeof(TopStatsObject), g_top_stats_slots,
                           instance_dealloc<TopStatsData>});

}  // namespace

PyTypeObject* top_stats_type() { return g_top_stats_type.get(); }

void record_top_native(PyObject* top_stats, std::string_view ns, std::string_view category,
                       int64_t micros) {
  PyTypeObject* type = g_top_stats_type.built();
  if (type == nullptr || Py_TYPE(top_stats) != type) return;
  add_record(TopStatsObject::of(top_stats)->data, ns, category, static_cast<uint64_t>(micros));
}

}  // namespace nimbat::py
