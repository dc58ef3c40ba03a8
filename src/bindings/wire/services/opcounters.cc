#include "bindings/wire/services/opcounters.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/wire/base/service_objects.h"

namespace nimbat::py {
namespace {

// The opcounters: created on first use with the six keys the server reports; a name counted that
// is not among them is added. Never reset. The mutex is held for one increment or one copy only,
// never while Python code runs.
struct Opcounters {
  std::mutex mutex;
  std::unordered_map<std::string, uint64_t> counts{{"insert", 0}, {"query", 0},   {"update", 0},
                                                   {"delete", 0}, {"getmore", 0}, {"command", 0}};
};

Opcounters& opcounters() {
  static Opcounters counters;
  return counters;
}

}  // namespace

void inc_opcounter(std::string_view name) {
  Opcounters& counters = opcounters();
  std::lock_guard<std::mutex> lock(counters.mutex);
  auto it = counters.counts.find(std::string(name));
  if (it == counters.counts.end()) it = counters.counts.emplace(std::string(name), 0).first;
  ++it->second;
}

PyObject* inc_counter_body(PyObject*, Args& args) {
  const std::string_view name = NB_TRY_PY(args.str(0));
  inc_opcounter(name);
  Py_RETURN_NONE;
}

PyObject* get_opcounters_body(PyObject*, Args&) { return NB_TRY_PY(opcounters_dict()).release(); }

Fallible<PyRef> opcounters_dict() {
  std::vector<std::pair<std::string, uint64_t>> copy;
  {
    Opcounters& counters = opcounters();
    std::lock_guard<std::mutex> lock(counters.mutex);
    copy.assign(counters.counts.begin(), counters.counts.end());
  }
  PyRef dict = NB_TRY(checked(PyDict_New()));
  for (const auto& [name, count] : copy) {
    if (!put(dict.get(), name.c_str(), new_uint(count))) return error_set();
  }
  return dict;
}

}  // namespace nimbat::py
