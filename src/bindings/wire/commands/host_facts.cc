#include "bindings/wire/commands/host_facts.h"

#include <atomic>
#include <mutex>

#include "bindings/cached.h"
#include "bindings/kit/kit.h"

namespace nimbat::py {
namespace {

// module.name() as text, or "" when the call raises or gives no str.
std::string text_fact(PyObject* module, const char* name) {
  if (module == nullptr) return {};
  PyRef result = PyRef::steal(PyObject_CallMethod(module, name, nullptr));
  if (!result || !PyUnicode_Check(result.get())) {
    PyErr_Clear();
    return {};
  }
  const char* text = PyUnicode_AsUTF8(result.get());
  if (text == nullptr) {
    PyErr_Clear();
    return {};
  }
  return text;
}

// A call's int result, or `dflt` when it raises or gives no int (None included).
int64_t int_fact(PyRef result, int64_t dflt) {
  if (!result || !PyLong_Check(result.get())) {
    PyErr_Clear();
    return dflt;
  }
  const long long value = PyLong_AsLongLong(result.get());
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return dflt;
  }
  return value;
}

// A cached module, or nullptr (its import error dropped).
PyObject* module_or_null(PyObject* (*cached)()) {
  PyObject* module = cached();
  if (module == nullptr) PyErr_Clear();
  return module;
}

HostFacts gather() {
  HostFacts facts;
  PyObject* platform = module_or_null(cached_platform_module);
  PyObject* os = module_or_null(cached_os_module);
  PyObject* context = module_or_null(cached_wire_context_module);
  facts.system = text_fact(platform, "system");
  facts.release = text_fact(platform, "release");
  facts.machine = text_fact(platform, "machine");
  facts.node = text_fact(platform, "node");
  facts.platform = text_fact(platform, "platform");
  if (os != nullptr) {
    facts.num_cores = int_fact(PyRef::steal(PyObject_CallMethod(os, "cpu_count", nullptr)), 1);
    if (PyObject_HasAttrString(os, "sysconf")) {
      facts.page_size =
          int_fact(PyRef::steal(PyObject_CallMethod(os, "sysconf", "s", "SC_PAGE_SIZE")), 4096);
    }
  }
  if (context != nullptr) {
    facts.mem_size_mb =
        int_fact(PyRef::steal(PyObject_CallMethod(context, "get_total_memory_mb", nullptr)), 0);
  }
  return facts;
}

// A value gathered once by the first caller; later callers wait for it with the GIL released
// (lock_gil_safe), then read it without locking.
template <class T>
class Gathered {
 public:
  template <class Gather>
  const T& get(Gather gather) {
    if (ready_.load(std::memory_order_acquire)) return value_;
    auto lock = lock_gil_safe(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_ = gather();
      ready_.store(true, std::memory_order_release);
    }
    return value_;
  }

 private:
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  T value_{};
};

}  // namespace

const HostFacts& host_facts() {
  static Gathered<HostFacts> facts;
  return facts.get(gather);
}

int64_t server_process_id() {
  static Gathered<int64_t> pid;
  return pid.get([] {
    PyObject* os = module_or_null(cached_os_module);
    if (os == nullptr) return int64_t{0};
    return int_fact(PyRef::steal(PyObject_CallMethod(os, "getpid", nullptr)), 0);
  });
}

}  // namespace nimbat::py
