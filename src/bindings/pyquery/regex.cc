// Regular expressions on Python strings: the safe search (a yes/no answer for "$regex" and
// $regexMatch) and the find routine of $regexFind / $regexFindAll.
//
// Both run the engine's compiled patterns (the shared, bounded cache of engine/query/regex.h)
// when the linear-time engine accepts the pattern, and fall back to Python's `re` only for
// patterns it refuses (look-around, back-references, the verbose flag, or a compiled size beyond
// its limits). The safe search first refuses over-long patterns and nested quantifiers, before
// either engine sees the pattern, so the backtracking fallback never gets the classic
// catastrophic shapes from it.
#include "engine/query/regex.h"

#include <optional>
#include <string>

#include "bindings/cached.h"
#include "bindings/pyquery/expr_internal.h"

namespace nimbat::py {

namespace {

constexpr size_t MAX_SAFE_PATTERN_BYTES = 1024;

bool is_skipped_space(Py_UCS4 c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// A quantified group closed right after "*" or "+": "(a+)+", "(a*)*", "(a+)?", "(a+){2}". The scan
// knows nothing of escapes or classes (it also rejects "[*)+]"). Multi-byte UTF-8 sequences hold
// no ASCII bytes, so scanning code points sees the same ASCII bytes in the same places.
bool has_nested_quantifier(PyObject* pattern) {
  const int kind = PyUnicode_KIND(pattern);
  const void* data = PyUnicode_DATA(pattern);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(pattern);
  auto skip_space = [&](Py_ssize_t i) {
    while (i < n && is_skipped_space(PyUnicode_READ(kind, data, i))) ++i;
    return i;
  };
  for (Py_ssize_t p = 0; p + 1 < n; ++p) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, p);
    if (c != '*' && c != '+') continue;
    const Py_ssize_t close = skip_space(p + 1);
    if (close >= n || PyUnicode_READ(kind, data, close) != ')' || close + 1 >= n) continue;
    const Py_ssize_t q = skip_space(close + 1);
    if (q >= n) continue;
    const Py_UCS4 after = PyUnicode_READ(kind, data, q);
    if (after == '*' || after == '+' || after == '?' || after == '{') return true;
  }
  return false;
}

// The engine's option letters for Python `re` flags ("x" for any value from 64 up).
std::string options_of(long flags) {
  std::string options;
  if (flags & REGEX_IGNORECASE) options += 'i';
  if (flags & REGEX_MULTILINE) options += 'm';
  if (flags & REGEX_DOTALL) options += 's';
  if (flags >= REGEX_VERBOSE) options += 'x';
  return options;
}

// UTF-8 of a str, or nullopt (nothing set) when it holds lone surrogates.
std::optional<std::string_view> utf8_of(PyObject* s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

// The pattern compiled by the linear-time engine, or nullptr (nothing set) when that engine
// refuses it or the pattern or text cannot be given to it as UTF-8.
std::shared_ptr<const engine::CompiledRegex> linear_pattern(PyObject* pattern, long flags) {
  auto utf8 = utf8_of(pattern);
  if (!utf8) return nullptr;
  auto compiled = engine::CompiledRegex::get(*utf8, options_of(flags));
  if (!compiled || !(*compiled)->linear_time()) return nullptr;
  return *compiled;
}

// re.compile(pattern, flags) from Python's own module.
PyObject* python_compile(PyObject* pattern, long flags) {
  PyObject* re = cached_re_module();
  if (re == nullptr) return nullptr;
  return PyObject_CallMethod(re, "compile", "Ol", pattern, flags);
}

PyObject* decode(std::string_view text, size_t begin, size_t end) {
  return PyUnicode_DecodeUTF8(text.data() + begin, static_cast<Py_ssize_t>(end - begin), nullptr);
}

expr::Key k_match("match"), k_idx("idx"), k_captures("captures");

// {"match", "idx", "captures"}; `captures` is stolen.
PyObject* match_document(PyObject* match, PyObject* idx, PyObject* captures) {
  PyRef m = PyRef::steal(match), i = PyRef::steal(idx), c = PyRef::steal(captures);
  if (!m || !i || !c) return nullptr;
  PyRef out = expr::own(PyDict_New());
  if (!out) return nullptr;
  PyObject *km = k_match.get(), *ki = k_idx.get(), *kc = k_captures.get();
  if (km == nullptr || ki == nullptr || kc == nullptr) return nullptr;
  if (PyDict_SetItem(out.get(), km, m.get()) < 0 || PyDict_SetItem(out.get(), ki, i.get()) < 0 ||
      PyDict_SetItem(out.get(), kc, c.get()) < 0) {
    return nullptr;
  }
  return out.release();
}

// A match of the linear-time engine: "idx" is the byte offset of the match in the UTF-8 text.
PyObject* native_match_document(std::string_view text, const engine::CompiledRegex::Match& m) {
  PyRef captures = expr::own(PyList_New(static_cast<Py_ssize_t>(m.groups.size())));
  if (!captures) return nullptr;
  for (size_t g = 0; g < m.groups.size(); ++g) {
    PyObject* capture =
        m.groups[g] ? decode(text, m.groups[g]->first, m.groups[g]->second) : Py_NewRef(Py_None);
    if (capture == nullptr) return nullptr;
    PyList_SET_ITEM(captures.get(), static_cast<Py_ssize_t>(g), capture);
  }
  return match_document(decode(text, m.begin, m.end), PyLong_FromSize_t(m.begin),
                        captures.release());
}

// Length in bytes of the UTF-8 character that starts at `pos`.
size_t char_length(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - pos);
}

PyObject* native_find(const engine::CompiledRegex& re, std::string_view text, bool all) {
  PyRef found = expr::own(all ? PyList_New(0) : nullptr);
  if (all && !found) return nullptr;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto m = re.find(text, pos);
    if (!m) return expr::value_error(m.error().c_str());
    if (!*m) break;
    PyRef doc = expr::own(native_match_document(text, **m));
    if (!doc) return nullptr;
    if (!all) return doc.release();
    if (PyList_Append(found.get(), doc.get()) < 0) return nullptr;
    // An empty match moves the search one character on, so every match is found once and the
    // loop always ends.
    const auto& match = **m;
    pos = match.end > match.begin   ? match.end
          : match.end < text.size() ? match.end + char_length(text, match.end)
                                    : text.size() + 1;
  }
  if (!all) Py_RETURN_NONE;
  return found.release();
}

// Python's `re`: search() gives one match document with a code-point "idx" and the groups()
// tuple; findall() is returned as Python produces it.
PyObject* python_find(PyObject* pattern, long flags, PyObject* input, bool all) {
  PyRef compiled = expr::own(python_compile(pattern, flags));
  if (!compiled) return nullptr;
  if (all) return PyObject_CallMethod(compiled.get(), "findall", "O", input);
  PyRef m = expr::own(PyObject_CallMethod(compiled.get(), "search", "O", input));
  if (!m) return nullptr;
  if (m.get() == Py_None) return m.release();
  return match_document(PyObject_CallMethod(m.get(), "group", nullptr),
                        PyObject_CallMethod(m.get(), "start", nullptr),
                        PyObject_CallMethod(m.get(), "groups", nullptr));
}

}  // namespace

long regex_flags_from_options(PyObject* options) {
  long flags = 0;
  const int kind = PyUnicode_KIND(options);
  const void* data = PyUnicode_DATA(options);
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(options); ++i) {
    switch (PyUnicode_READ(kind, data, i)) {
      case 'i':
        flags |= REGEX_IGNORECASE;
        break;
      case 'm':
        flags |= REGEX_MULTILINE;
        break;
      case 's':
        flags |= REGEX_DOTALL;
        break;
      case 'x':
        flags |= REGEX_VERBOSE;
        break;
      default:
        break;
    }
  }
  return flags;
}

Fallible<bool> compile_safe_regex(PyObject* pattern, long flags, PyObject* text) {
  const size_t bytes = expr::utf8_length(pattern);
  if (bytes > MAX_SAFE_PATTERN_BYTES) {
    PyErr_Format(PyExc_ValueError, "regex pattern length %zu exceeds limit %zu", bytes,
                 MAX_SAFE_PATTERN_BYTES);
    return error_set();
  }
  if (has_nested_quantifier(pattern)) {
    PyErr_SetString(PyExc_ValueError, "regex pattern rejected: nested quantifiers are not allowed");
    return error_set();
  }
  if (auto re = linear_pattern(pattern, flags)) {
    if (auto utf8 = utf8_of(text)) {
      auto found = re->search(*utf8);
      if (!found) return raise(PyExc_ValueError, found.error());
      return *found;
    }
  }
  PyRef compiled = expr::own(python_compile(pattern, flags));
  if (!compiled) return error_set();
  PyRef m = expr::own(PyObject_CallMethod(compiled.get(), "search", "O", text));
  if (!m) return error_set();
  return m.get() != Py_None;
}

namespace expr {

PyObject* regex_find(PyObject* pattern, long flags, PyObject* input, bool all) {
  if (auto re = linear_pattern(pattern, flags)) {
    if (auto utf8 = utf8_of(input)) return native_find(*re, *utf8, all);
  }
  return python_find(pattern, flags, input, all);
}

}  // namespace expr

}  // namespace nimbat::py
