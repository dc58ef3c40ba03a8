// Regular expressions on Python strings: the safe search (a yes/no answer for "$regex" and
// $regexMatch) and the find routine of $regexFind / $regexFindAll.
//
// Every pattern runs on the engine's compiled patterns (the shared, bounded cache of
// engine/query/regex.h), never on Python's `re`: `re` backtracks without any bound while it holds
// the GIL, so one hostile pattern would stop every thread of the process, the wire server's
// included. Two dialects:
//
// - Native: patterns the linear-time engine accepts keep its syntax and semantics, and their
//   match documents give "idx" as a byte offset.
// - Python: the patterns it refuses (look-around, back-references, the verbose flag, a compiled
//   size beyond its limits) and every text holding lone surrogates. They run on the backtracking
//   engine with its match limit, which fails the search with "regular expression exceeded its
//   match limit" instead of running on. That engine is asked for Python's reading of the pattern
//   (Unicode-aware \w, \d, \s and \b, "\Z" as the very end, Python's escapes), and the results
//   keep the shapes Python's `re` gave: a code-point "idx", captures as a tuple, and findall's
//   list of strings or tuples for $regexFindAll.
//
// A pattern both engines refuse fails with `re.error`: Python's own when Python refuses it too,
// else one carrying the engine's reason. `re` only compiles such a pattern; it never searches.
//
// The safe search first refuses over-long patterns and nested quantifiers, before either engine
// sees the pattern.
#include "engine/query/regex.h"

#include <cstdio>
#include <optional>
#include <string>

#include "bindings/cached.h"
#include "bindings/kit/kit.h"
#include "bindings/pyquery/expr_internal.h"
#include "bson/codec.h"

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

// The UTF-8 bytes of a str. A str holding lone surrogates has no UTF-8 form; it is encoded with
// "surrogatepass" (each surrogate as three bytes that are not valid UTF-8), kept alive by
// `holder`, and `valid` is false.
struct Utf8 {
  std::string_view bytes;
  bool valid = true;
  PyRef holder;
};

Fallible<Utf8> utf8_of(PyObject* s) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(s, &size)) {
    return Utf8{std::string_view(data, static_cast<size_t>(size)), true, PyRef()};
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return error_set();
  PyErr_Clear();
  Utf8 out;
  out.holder = NB_TRY(checked(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass")));
  out.bytes = std::string_view(PyBytes_AS_STRING(out.holder.get()),
                               static_cast<size_t>(PyBytes_GET_SIZE(out.holder.get())));
  out.valid = false;
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "\x{...}" for a code point.
std::string code_point_escape(uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", c);
  return buf;
}

constexpr int64_t NO_CODE_POINT = -1;

// The code point Python's unicodedata names `name`, or NO_CODE_POINT for an unknown name.
Fallible<int64_t> named_code_point(std::string_view name) {
  PyRef module = NB_TRY(checked(PyImport_ImportModule("unicodedata")));
  PyRef found = PyRef::steal(PyObject_CallMethod(module.get(), "lookup", "s#", name.data(),
                                                 static_cast<Py_ssize_t>(name.size())));
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return error_set();
    PyErr_Clear();
    return NO_CODE_POINT;
  }
  if (!PyUnicode_Check(found.get()) || PyUnicode_GET_LENGTH(found.get()) != 1) {
    return NO_CODE_POINT;
  }
  return static_cast<int64_t>(PyUnicode_READ_CHAR(found.get(), 0));
}

// A Python-syntax pattern in the backtracking engine's syntax. "(*UCP)" asks for Python's
// Unicode-aware \w, \d, \s and \b. Outside character classes "\Z" (Python: the very end) becomes
// "\z" and "{,n}" (Python: up to n times; that engine reads it as text) becomes "{0,n}"; the
// escapes "\uXXXX", "\UXXXXXXXX" and "\N{name}" become "\x{...}"; the "u" of inline flags (Python:
// Unicode matching, which is on anyway) is dropped. What remains is written the same way in both
// syntaxes, or fails to compile.
Fallible<std::string> python_dialect(std::string_view pattern) {
  std::string out = "(*UCP)";
  out.reserve(out.size() + pattern.size());
  bool in_class = false;
  const size_t n = pattern.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < n) {
      const char e = pattern[i + 1];
      const size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits != 0 && i + 1 + digits < n) {
        const std::string_view hex = pattern.substr(i + 2, digits);
        bool all_hex = true;
        for (char h : hex) all_hex = all_hex && is_hex(h);
        if (all_hex) {
          out += "\\x{";
          out += hex;
          out += '}';
          i += 1 + digits;
          continue;
        }
      }
      if (e == 'N' && i + 2 < n && pattern[i + 2] == '{') {
        const size_t close = pattern.find('}', i + 3);
        if (close != std::string_view::npos) {
          const int64_t code = NB_TRY(named_code_point(pattern.substr(i + 3, close - i - 3)));
          if (code != NO_CODE_POINT) {
            out += code_point_escape(static_cast<uint32_t>(code));
            i = close;
            continue;
          }
        }
      }
      out += '\\';
      out += (e == 'Z' && !in_class) ? 'z' : e;
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end of the class.
      if (i + 1 < n && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < n && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == '{' && i + 1 < n && pattern[i + 1] == ',') {
      size_t j = i + 2;
      while (j < n && is_digit(pattern[j])) ++j;
      if (j > i + 2 && j < n && pattern[j] == '}') {
        out += "{0";
        continue;
      }
    }
    if (c == '(' && i + 2 < n && pattern[i + 1] == '?') {
      // Inline flags: "(?" letters ["-" letters] then ")" or ":".
      size_t j = i + 2;
      while (j < n && std::string_view("aiLmsux-").find(pattern[j]) != std::string_view::npos) ++j;
      if (j > i + 2 && j < n && (pattern[j] == ')' || pattern[j] == ':')) {
        std::string flags;
        for (size_t k = i + 2; k < j; ++k) {
          if (pattern[k] != 'u') flags += pattern[k];
        }
        if (flags.empty() && pattern[j] == ')') {
          i = j;
          continue;
        }
        out += "(?";
        out += flags;
        out += pattern[j];
        i = j;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// A compiled pattern and the dialect its results are given in.
struct Pattern {
  std::shared_ptr<const engine::CompiledRegex> re;
  bool python = false;
};

// re.error(message), raised.
std::unexpected<PyErrorSet> raise_re_error(const std::string& message) {
  PyObject* re = cached_re_module();
  if (re == nullptr) return error_set();
  PyRef error_class = PyRef::steal(PyObject_GetAttrString(re, "error"));
  if (!error_class) return error_set();
  return raise(error_class.get(), message);
}

// The pattern compiled for a search over a text whose UTF-8 form is valid or not.
Fallible<Pattern> compile(PyObject* pattern, long flags, bool valid_text) {
  const Utf8 source = NB_TRY(utf8_of(pattern));
  const std::string options = options_of(flags);
  if (source.valid && valid_text) {
    auto native = engine::CompiledRegex::get(source.bytes, options);
    if (native && (*native)->linear_time()) return Pattern{*native, false};
  }
  const std::string translated = NB_TRY(python_dialect(source.bytes));
  auto python = engine::CompiledRegex::get(translated, options);
  if (python) return Pattern{*python, true};
  // Python's own verdict first, so a pattern it refuses fails exactly as it always did.
  PyObject* re = cached_re_module();
  if (re == nullptr) return error_set();
  PyRef compiled = NB_TRY(checked(PyObject_CallMethod(re, "compile", "Ol", pattern, flags)));
  return raise_re_error("unsupported regular expression: " + python.error());
}

PyObject* decode(const Utf8& text, size_t begin, size_t end) {
  return PyUnicode_DecodeUTF8(text.bytes.data() + begin, static_cast<Py_ssize_t>(end - begin),
                              text.valid ? nullptr : "surrogatepass");
}

// The code-point index of a byte offset: the number of characters that start before it.
size_t code_point_index(std::string_view text, size_t offset) {
  size_t count = 0;
  for (size_t i = 0; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

expr::Key k_match("match"), k_idx("idx"), k_captures("captures");

// {"match", "idx", "captures"}; all three are stolen.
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

// The captures of a match: a list (native) or a tuple (Python); a group that took no part is
// `missing` (None for the match document, "" in findall's tuples).
PyObject* captures_of(const Utf8& text, const engine::CompiledRegex::Match& m, bool tuple,
                      PyObject* missing) {
  const auto n = static_cast<Py_ssize_t>(m.groups.size());
  PyRef captures = expr::own(tuple ? PyTuple_New(n) : PyList_New(n));
  if (!captures) return nullptr;
  for (Py_ssize_t g = 0; g < n; ++g) {
    const auto& group = m.groups[static_cast<size_t>(g)];
    PyObject* capture = group ? decode(text, group->first, group->second) : Py_NewRef(missing);
    if (capture == nullptr) return nullptr;
    if (tuple) {
      PyTuple_SET_ITEM(captures.get(), g, capture);
    } else {
      PyList_SET_ITEM(captures.get(), g, capture);
    }
  }
  return captures.release();
}

// A match document: "idx" is the byte offset of the match (native) or its code-point index
// (Python, with the captures as a tuple).
PyObject* found_document(const Utf8& text, const engine::CompiledRegex::Match& m, bool python) {
  const size_t idx = python ? code_point_index(text.bytes, m.begin) : m.begin;
  return match_document(decode(text, m.begin, m.end), PyLong_FromSize_t(idx),
                        captures_of(text, m, python, Py_None));
}

// One entry of findall's list: the whole match without groups, the group with one, else a tuple
// of the groups ("" for a group that took no part).
PyObject* findall_entry(const Utf8& text, const engine::CompiledRegex::Match& m) {
  if (m.groups.empty()) return decode(text, m.begin, m.end);
  if (m.groups.size() == 1) {
    if (!m.groups[0]) return PyUnicode_FromStringAndSize("", 0);
    return decode(text, m.groups[0]->first, m.groups[0]->second);
  }
  PyRef empty = expr::own(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  return captures_of(text, m, true, empty.get());
}

// The encoded size of the captures of a match (a list or a tuple). A group that took no part is
// counted as an empty string, never less than it encodes to.
size_t captures_bytes(const engine::CompiledRegex::Match& m) {
  size_t bytes = 5;
  for (size_t g = 0; g < m.groups.size(); ++g) {
    bytes += 2 + bson::array_key_length(g) + 5;
    if (m.groups[g]) bytes += m.groups[g]->second - m.groups[g]->first;
  }
  return bytes;
}

// The encoded size of what a match gives: its match document, or its entry of findall's list.
size_t match_bytes(const engine::CompiledRegex::Match& m, bool findall_entry) {
  if (!findall_entry) {
    return 5 + (2 + 5 + 5 + (m.end - m.begin)) + (2 + 3 + 8) + (2 + 8 + captures_bytes(m));
  }
  if (m.groups.empty()) return 5 + (m.end - m.begin);
  if (m.groups.size() == 1) return 5 + (m.groups[0] ? m.groups[0]->second - m.groups[0]->first : 0);
  return captures_bytes(m);
}

// Length in bytes of the UTF-8 character that starts at `pos`.
size_t char_length(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - pos);
}

// Each match is counted before its strings are made: many groups that each capture much of a
// long text, or an empty match at every position, give far more than the text.
PyObject* find_matches(const Pattern& pattern, const Utf8& text, bool all) {
  PyRef found = expr::own(all ? PyList_New(0) : nullptr);
  if (all && !found) return nullptr;
  expr::SizeTally tally(all ? expr::SizeTally::Holds::Elements : expr::SizeTally::Holds::Arguments);
  size_t pos = 0;
  while (pos <= text.bytes.size()) {
    auto m = pattern.re->find(text.bytes, pos);
    if (!m) return expr::value_error(m.error().c_str());
    if (!*m) break;
    const auto& match = **m;
    if (!all) {
      if (!tally.add_bytes(match_bytes(match, false))) return nullptr;
      return found_document(text, match, pattern.python);
    }
    const size_t index = static_cast<size_t>(PyList_GET_SIZE(found.get()));
    if (!tally.add_bytes(2 + bson::array_key_length(index) + match_bytes(match, pattern.python))) {
      return nullptr;
    }
    PyRef entry =
        expr::own(pattern.python ? findall_entry(text, match) : found_document(text, match, false));
    if (!entry || PyList_Append(found.get(), entry.get()) < 0) return nullptr;
    // An empty match moves the search one character on, so every match is found once and the
    // loop always ends.
    pos = match.end > match.begin         ? match.end
          : match.end < text.bytes.size() ? match.end + char_length(text.bytes, match.end)
                                          : text.bytes.size() + 1;
  }
  if (!all) Py_RETURN_NONE;
  return found.release();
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
  const Utf8 subject = NB_TRY(utf8_of(text));
  const Pattern compiled = NB_TRY(compile(pattern, flags, subject.valid));
  auto found = compiled.re->search(subject.bytes);
  if (!found) return raise(PyExc_ValueError, found.error());
  return *found;
}

namespace expr {

PyObject* regex_find(PyObject* pattern, long flags, PyObject* input, bool all) {
  const Utf8 subject = NB_TRY_PY(utf8_of(input));
  const Pattern compiled = NB_TRY_PY(compile(pattern, flags, subject.valid));
  return find_matches(compiled, subject, all);
}

}  // namespace expr

}  // namespace nimbat::py
