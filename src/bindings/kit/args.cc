/*
 * Parses the signature line of a docstring into a parameter table, then binds Python calls to that
 * table with error messages in the interpreter's style. A Signature comes from from_doc;
 * Args::bind stores each passed object in values_ at its parameter's index and ends by checking
 * for missing ones. The typed getters then convert single slots on demand, so they need a
 * successful bind first. The slots borrow their objects, which the caller's arguments must keep
 * alive.
 */
#include "bindings/kit/args.h"

#include <cstdio>
#include <cstdlib>

namespace nimbat::py {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Ends the process instead of raising, so from_doc never returns a half-parsed signature.
[[noreturn]] void bad_doc(std::string_view doc) {
  std::fprintf(stderr, "nimbat: malformed signature line in docstring: %.*s\n",
               static_cast<int>(doc.size()), doc.data());
  std::abort();
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" -- the interpreter's way of listing names.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // With three names the comma is added before both the second and the third; with two there
      // is only " and ".
      if (names.size() > 2) out += ",";
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

// For "f($self, a, *, b=1)" followed by the end marker, the name is f, a is positional, b is
// keyword-only with a default, and the positional count is 1. Items are split at every comma, so a
// default written in the docstring must not contain one.
Signature Signature::from_doc(std::string_view doc) {
  Signature sig;
  size_t open = doc.find('(');
  size_t close = doc.find(")\n--\n\n");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    bad_doc(doc);
  sig.name_ = std::string(doc.substr(0, open));
  std::string_view list = doc.substr(open + 1, close - open - 1);
  bool keyword_only = false;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) bad_doc(doc);
    // The receiver is not part of the argument list that bind sees, so it takes no slot.
    if (item.front() == '$') continue;
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    if (item.starts_with("**")) {
      sig.var_keywords_ = true;
      continue;
    }
    Param p;
    size_t eq = item.find('=');
    p.name = std::string(trim(item.substr(0, eq)));
    // Only the presence of a default is recorded, not its text; the value comes from the caller of
    // the getter.
    p.has_default = eq != std::string_view::npos;
    p.keyword_only = keyword_only;
    // Keyword-only parameters follow the star, so the positional ones fill the first
    // positional_count_ indexes. bind relies on this when it copies positional values straight
    // across.
    if (!keyword_only) ++sig.positional_count_;
    sig.params_.push_back(std::move(p));
  }
  // bind writes to values_ by parameter index with no bound check of its own, so the count is
  // capped here.
  if (sig.params_.size() > MAX_PARAMS) bad_doc(doc);
  return sig;
}

int Signature::index_of(std::string_view name) const {
  for (size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Takes the vector-call layout: nargs positional values, then one value for each name in kwnames.
// For f(1, b=2), nargs is 1 and the value of b is args[1]. Returns false with an exception set
// when the call does not fit.
bool Args::bind(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  const Signature& sig = *sig_;
  if (nargs > sig.positional_count()) {
    // The wording depends on defaults: two positional parameters, one with a default, give "takes
    // from 1 to 2", while two without give "takes 2". Rejecting the surplus here also keeps the
    // copy below within the positional slots.
    size_t required = 0;
    for (size_t i = 0; i < sig.positional_count(); ++i)
      required += sig.params()[i].has_default ? 0 : 1;
    if (required == sig.positional_count()) {
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given",
                   sig.name().c_str(), sig.positional_count(),
                   sig.positional_count() == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    } else {
      PyErr_Format(
          PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu %s given",
          sig.name().c_str(), required, sig.positional_count(), nargs, nargs == 1 ? "was" : "were");
    }
    return false;
  }
  for (size_t i = 0; i < nargs; ++i) values_[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + static_cast<size_t>(k)];
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) return false;
    int index = sig.index_of(std::string_view(text, static_cast<size_t>(size)));
    if (index < 0) {
      if (!sig.has_var_keywords()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     sig.name().c_str(), key);
        return false;
      }
      if (!var_keywords_) {
        // The dict is made at the first unmatched keyword, so a call without extras leaves
        // var_keywords_ unset.
        var_keywords_ = PyRef::steal(PyDict_New());
        if (!var_keywords_) return false;
      }
      if (PyDict_SetItem(var_keywords_.get(), key, value) < 0) return false;
      continue;
    }
    // A filled slot means the parameter was already passed, as in f(1, a=2) where a is the first
    // parameter.
    if (values_[static_cast<size_t>(index)] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                   sig.name().c_str(), key);
      return false;
    }
    values_[static_cast<size_t>(index)] = value;
  }
  // Despite its name, this returns true when nothing is missing.
  return missing_error();
}

bool Args::bind(PyObject* args_tuple, PyObject* kwargs_dict) {
  size_t nargs = args_tuple ? static_cast<size_t>(PyTuple_GET_SIZE(args_tuple)) : 0;
  if (kwargs_dict == nullptr || PyDict_GET_SIZE(kwargs_dict) == 0) {
    return bind(args_tuple ? &PyTuple_GET_ITEM(args_tuple, 0) : nullptr, nargs, nullptr);
  }
  // Lay the call out as a vector call: positional values, then keyword values in dict order.
  Py_ssize_t nkw = PyDict_GET_SIZE(kwargs_dict);
  // This array lasts only until the return; the other bind copies the pointers out of it into
  // values_.
  std::vector<PyObject*> flat(nargs + static_cast<size_t>(nkw));
  for (size_t i = 0; i < nargs; ++i)
    flat[i] = PyTuple_GET_ITEM(args_tuple, static_cast<Py_ssize_t>(i));
  PyRef names = PyRef::steal(PyTuple_New(nkw));
  if (!names) return false;
  Py_ssize_t pos = 0;
  Py_ssize_t k = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs_dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig_->name().c_str());
      return false;
    }
    // PyTuple_SET_ITEM takes over a reference and the dict only lends the key, hence the new one.
    PyTuple_SET_ITEM(names.get(), k, Py_NewRef(key));
    flat[nargs + static_cast<size_t>(k)] = value;
    ++k;
  }
  // The dict keeps the values alive for the whole call.
  return bind(flat.data(), nargs, names.get());
}

// Missing positional parameters are reported first, and keyword-only ones only when no positional
// one is missing. Two absent names give "f() missing 2 required positional arguments: 'a' and
// 'b'".
bool Args::missing_error() const {
  const Signature& sig = *sig_;
  std::vector<std::string> positional;
  std::vector<std::string> keyword;
  for (size_t i = 0; i < sig.params().size(); ++i) {
    const Param& p = sig.params()[i];
    if (values_[i] != nullptr || p.has_default) continue;
    (p.keyword_only ? keyword : positional).push_back(p.name);
  }
  const std::vector<std::string>& names = positional.empty() ? keyword : positional;
  if (names.empty()) return true;
  std::string message = sig.name() + "() missing " + std::to_string(names.size()) + " required " +
                        (positional.empty() ? "keyword-only" : "positional") + " argument" +
                        (names.size() == 1 ? "" : "s") + ": " + quoted_list(names);
  raise(PyExc_TypeError, message);
  return false;
}

// Must be called with an exception pending. A TypeError is replaced by a new one whose text starts
// with the argument's name; other kinds, such as OverflowError, pass through unchanged.
void prefix_type_error(std::string_view name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyRef original = take_pending_exception();
  // The replacement is a new object, so the original's cause has to be read here and carried over
  // below.
  PyRef cause = PyRef::steal(original ? PyException_GetCause(original.get()) : nullptr);
  const std::string name_text(name);
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", name_text.c_str(),
                                                    original ? original.get() : Py_None));
  if (!message) return;
  PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return;
  // PyException_SetCause takes over the reference, so it is released to it rather than dropped
  // twice.
  if (cause) PyException_SetCause(replacement.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

void Args::prefix_type_error(size_t i) const { py::prefix_type_error(sig_->params()[i].name); }

// The overloads with a default use it only for an omitted argument. They do not test for None,
// unlike the optional_ getters below, so a passed None goes to the converter.
Fallible<std::string_view> Args::str(size_t i) const { return convert(i, to_str); }
Fallible<bool> Args::boolean(size_t i) const { return convert(i, to_bool); }
Fallible<bool> Args::boolean(size_t i, bool dflt) const { return given(i) ? boolean(i) : dflt; }
Fallible<int64_t> Args::i64(size_t i) const { return convert(i, to_i64); }
Fallible<int64_t> Args::i64(size_t i, int64_t dflt) const { return given(i) ? i64(i) : dflt; }
Fallible<uint64_t> Args::u64(size_t i) const { return convert(i, to_u64); }
Fallible<uint64_t> Args::u64(size_t i, uint64_t dflt) const { return given(i) ? u64(i) : dflt; }
Fallible<int32_t> Args::i32(size_t i) const { return convert(i, to_i32); }
Fallible<double> Args::f64(size_t i) const { return convert(i, to_f64); }
Fallible<double> Args::f64(size_t i, double dflt) const { return given(i) ? f64(i) : dflt; }
Fallible<PyObject*> Args::dict(size_t i) const {
  return convert(i, [](PyObject* o) { return expect_dict(o); });
}
Fallible<PyObject*> Args::list(size_t i) const {
  return convert(i, [](PyObject* o) { return expect_list(o); });
}

// An omitted argument and an explicit None both give an empty optional; in either case the
// converter is not run.
Fallible<std::optional<std::string_view>> Args::optional_str(size_t i) const {
  if (!given(i) || values_[i] == Py_None) return std::optional<std::string_view>();
  return str(i);
}
Fallible<std::optional<int64_t>> Args::optional_i64(size_t i) const {
  if (!given(i) || values_[i] == Py_None) return std::optional<int64_t>();
  return i64(i);
}
Fallible<PyObject*> Args::optional_dict(size_t i) const {
  // The null pointer is a successful result meaning no dict, so callers must check for failure
  // separately from null.
  if (!given(i) || values_[i] == Py_None) return static_cast<PyObject*>(nullptr);
  return dict(i);
}

}  // namespace nimbat::py
