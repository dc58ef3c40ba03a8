/*
 * Reads, tests, writes and removes values at dotted paths in Python dicts and lists. `Segments`
 * cuts the path lazily, `step_into` does one reading step for `get_path` and `path_exists`, and
 * `write_at_path` serves both setters, with its `padding` pointer deciding whether lists may be
 * entered. The writers and `unset_path` walk to the container of the last segment and then act on
 * that segment there. Objects on the way are held by strong references, because a dict lookup can
 * run Python code that changes the document.
 */
#include "bindings/values/paths.h"

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/kit/ref.h"

namespace nimbat::py {

namespace {

// Walks the segments of a path without copying it.
class Segments {
 public:
  explicit Segments(std::string_view path) : rest_(path) {}
  // The next segment; false after the last.
  bool next(std::string_view* segment) {
    if (done_) return false;
    // "a..b" yields "a", "" and "b"; an empty path yields one empty segment, so the first call
    // always succeeds.
    const size_t dot = rest_.find('.');
    if (dot == std::string_view::npos) {
      *segment = rest_;
      done_ = true;
    } else {
      *segment = rest_.substr(0, dot);
      rest_.remove_prefix(dot + 1);
    }
    return true;
  }
  // True as soon as the last segment has been handed out, so a `while (!at_end())` loop handles
  // every segment but the last and leaves that one in the caller's variable.
  bool at_end() const { return done_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Decodes strictly: invalid UTF-8 gives an empty reference with the decoding error set.
PyRef key_of(std::string_view segment) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(segment.data(), static_cast<Py_ssize_t>(segment.size()), nullptr));
}

enum class Step { FOUND, ABSENT, ERROR };

// One reading step from `cur`: dicts by key, lists by position.
Step step_into(PyObject* cur, std::string_view segment, PyRef* next) {
  if (PyDict_Check(cur)) {
    PyRef key = key_of(segment);
    if (!key) return Step::ERROR;
    PyObject* v = PyDict_GetItemWithError(cur, key.get());
    // Null stands for both a missing key and a failed lookup; only the error indicator tells them
    // apart.
    if (v == nullptr) return PyErr_Occurred() ? Step::ERROR : Step::ABSENT;
    *next = PyRef::borrow(v);
    return Step::FOUND;
  }
  if (PyList_Check(cur)) {
    const auto pos = list_position(segment);
    if (!pos || *pos >= static_cast<uint64_t>(PyList_GET_SIZE(cur))) return Step::ABSENT;
    *next = PyRef::borrow(PyList_GET_ITEM(cur, static_cast<Py_ssize_t>(*pos)));
    return Step::FOUND;
  }
  return Step::ABSENT;
}

bool not_a_dict() {
  PyErr_SetString(PyExc_TypeError, "intermediate value is not a dict");
  return false;
}

// The view points into the UTF-8 buffer cached by the str, so it is valid only while `path` is
// alive.
std::optional<std::string_view> utf8_path(PyObject* path) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(path, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

// The slot of `list` at the position named by `segment` for writing: pads the list with None up
// to it. -1 with an error set when the segment is no position or would pad too far.
Py_ssize_t list_slot(PyObject* list, std::string_view segment, std::string_view path,
                     engine::ArrayPadding* padding) {
  const auto pos = list_position(segment);
  if (!pos) {
    PyErr_Format(PyExc_ValueError, "cannot write field '%.200s' of path '%.200s' into a list",
                 std::string(segment).c_str(), std::string(path).c_str());
    return -1;
  }
  const auto size = static_cast<uint64_t>(PyList_GET_SIZE(list));
  // Testing `*pos >= size` first keeps the unsigned subtraction from wrapping.
  if (*pos >= size && *pos - size > MAX_LIST_PADDING) {
    PyErr_Format(PyExc_ValueError,
                 "list position %llu of path '%.200s' is too far past the end of the list",
                 static_cast<unsigned long long>(*pos), std::string(path).c_str());
    return -1;
  }
  // Asked before the first None is appended, so a refusal leaves the list as it was.
  if (padding != nullptr) {
    if (auto within = padding->reach(size, *pos); !within) {
      PyErr_SetString(PyExc_RuntimeError, within.error().c_str());
      return -1;
    }
  }
  // With 3 elements and position 5, two None are appended and 5 is returned, which now equals the
  // length; the caller must treat that slot as an append.
  for (uint64_t n = size; n < *pos; ++n) {
    if (PyList_Append(list, Py_None) < 0) return -1;
  }
  return static_cast<Py_ssize_t>(*pos);
}

// Stores `value` in `container` (a dict or list) under the segment. For a list, the slot one past
// the end is an append.
bool store_into(PyObject* container, std::string_view segment, std::string_view path,
                PyObject* value, engine::ArrayPadding* padding) {
  if (PyDict_Check(container)) {
    PyRef key = key_of(segment);
    return key && PyDict_SetItem(container, key.get(), value) == 0;
  }
  const Py_ssize_t slot = list_slot(container, segment, path, padding);
  if (slot < 0) return false;
  if (slot == PyList_GET_SIZE(container)) return PyList_Append(container, value) == 0;
  // `PyList_SetItem` steals a reference, even when it fails, hence the extra one.
  return PyList_SetItem(container, slot, Py_NewRef(value)) == 0;
}

}  // namespace

std::optional<uint64_t> list_position(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects the digit that would pass 2^64 - 1 before it is added: after 1844674407370955161 a 5
    // is still accepted and a 6 is not.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

PyObject* get_path(PyObject* doc, std::string_view path) {
  PyRef cur = PyRef::borrow(doc);
  Segments segments(path);
  std::string_view segment;
  while (segments.next(&segment)) {
    // Reading below None gives None, just as an absent step does.
    if (cur.get() == Py_None) break;
    PyRef next;
    switch (step_into(cur.get(), segment, &next)) {
      case Step::FOUND:
        cur = std::move(next);
        break;
      case Step::ABSENT:
        Py_RETURN_NONE;
      case Step::ERROR:
        return nullptr;
    }
  }
  return cur.release();
}

// Unlike `get_path`, this tells a stored None from a missing value: in {"a": None}, "a" gives 1
// and "a.b" gives 0.
int path_exists(PyObject* doc, std::string_view path) {
  PyRef cur = PyRef::borrow(doc);
  Segments segments(path);
  std::string_view segment;
  while (segments.next(&segment)) {
    PyRef next;
    switch (step_into(cur.get(), segment, &next)) {
      case Step::FOUND:
        cur = std::move(next);
        break;
      case Step::ABSENT:
        return 0;
      case Step::ERROR:
        return -1;
    }
  }
  return 1;
}

namespace {

// The writer behind set_path (dicts only) and set_path_through_lists (lists too, by position,
// with `padding`; null for set_path).
bool write_at_path(PyObject* doc, std::string_view path, PyObject* value,
                   engine::ArrayPadding* padding) {
  const bool into_lists = padding != nullptr;
  auto container = [into_lists](PyObject* v) {
    return PyDict_Check(v) || (into_lists && PyList_Check(v));
  };
  PyRef cur = PyRef::borrow(doc);
  Segments segments(path);
  std::string_view segment;
  segments.next(&segment);
  while (!segments.at_end()) {
    // Only `doc` itself can fail this test, since each later `cur` is an accepted container or a
    // new dict.
    if (!container(cur.get())) return not_a_dict();
    PyRef next;
    if (PyList_Check(cur.get())) {
      const Py_ssize_t slot = list_slot(cur.get(), segment, path, padding);
      if (slot < 0) return false;
      // When the slot is one past the end, `next` stays empty and the branch for missing values
      // below appends a new dict there.
      if (slot < PyList_GET_SIZE(cur.get())) next = PyRef::borrow(PyList_GET_ITEM(cur.get(), slot));
    } else {
      PyRef key = key_of(segment);
      if (!key) return false;
      next = PyRef::borrow(PyDict_GetItemWithError(cur.get(), key.get()));
      if (!next && PyErr_Occurred()) return false;
    }
    if (next && container(next.get())) {
      cur = std::move(next);
    } else {
      // Missing and scalar values are replaced alike: writing "a.b.c" into {"a": 5} gives {"a":
      // {"b": {"c": value}}}. The new dict is linked in before the walk goes on, so it stays in
      // the document if a later step fails.
      PyRef fresh = PyRef::steal(PyDict_New());
      if (!fresh || !store_into(cur.get(), segment, path, fresh.get(), padding)) return false;
      cur = std::move(fresh);
    }
    segments.next(&segment);
  }
  if (!container(cur.get())) return not_a_dict();
  return store_into(cur.get(), segment, path, value, padding);
}

}  // namespace

// Without `padding` a list counts as a scalar: writing "a.0" into {"a": [1]} gives {"a": {"0":
// value}}.
bool set_path(PyObject* doc, std::string_view path, PyObject* value) {
  return write_at_path(doc, path, value, nullptr);
}

bool set_path_through_lists(PyObject* doc, std::string_view path, PyObject* value,
                            engine::ArrayPadding& padding) {
  return write_at_path(doc, path, value, &padding);
}

bool set_dotted_path_through_lists(PyObject* doc, PyObject* path, PyObject* value,
                                   engine::ArrayPadding& padding) {
  const auto utf8 = utf8_path(path);
  return utf8 && set_path_through_lists(doc, *utf8, value, padding);
}

PyObject* get_dotted_path(PyObject* doc, PyObject* path) {
  const auto utf8 = utf8_path(path);
  if (!utf8) return nullptr;
  return get_path(doc, *utf8);
}

// Never creates anything and does not enter lists, so "a.0" leaves {"a": [1]} unchanged and still
// returns true.
bool unset_path(PyObject* doc, std::string_view path) {
  PyRef cur = PyRef::borrow(doc);
  Segments segments(path);
  std::string_view segment;
  segments.next(&segment);
  while (!segments.at_end()) {
    if (!PyDict_Check(cur.get())) return true;
    PyRef key = key_of(segment);
    if (!key) return false;
    PyObject* v = PyDict_GetItemWithError(cur.get(), key.get());
    if (v == nullptr) return !PyErr_Occurred();
    if (!PyDict_Check(v)) return true;
    cur = PyRef::borrow(v);
    segments.next(&segment);
  }
  if (!PyDict_Check(cur.get())) return true;
  PyRef key = key_of(segment);
  if (!key) return false;
  const int present = PyDict_Contains(cur.get(), key.get());
  // 0 means absent, which is success, and -1 an error. Testing first avoids the KeyError that
  // deleting a missing key would raise.
  if (present <= 0) return present == 0;
  return PyDict_DelItem(cur.get(), key.get()) == 0;
}

}  // namespace nimbat::py
