// The pieces of the Python-side query values that Python reaches only through later callers: the
// safe regular-expression search (the matcher's $regex) and the projection callable (wire finds).
#include "bindings/pyquery/pyquery.h"

#include <gtest/gtest.h>

#include <string>

#include "bindings/closures.h"
#include "python_env.h"

namespace nimbat::py {
namespace {

using testing::take_error;

// A null error handler means strict decoding, so the bytes must be valid UTF-8. The size is passed
// explicitly, so a zero byte would not end the text early.
PyRef str(const std::string& s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

// "true", "false", or the exception as "Type: text".
std::string safe_search(const std::string& pattern, long flags, const std::string& text) {
  PyRef p = str(pattern), t = str(text);
  // The result has two layers: the outer one says whether the pattern was accepted and compiled,
  // the inner one whether it was found in the text.
  auto found = compile_safe_regex(p.get(), flags, t.get());
  // Reading the error also clears it, so the next case starts with no exception pending.
  if (!found) return take_error();
  return *found ? "true" : "false";
}

constexpr const char* NESTED =
    "ValueError: regex pattern rejected: nested quantifiers are not allowed";

TEST(SafeRegex, LengthLimitCountsUtf8Bytes) {
  EXPECT_EQ(safe_search(std::string(1024, 'a'), 0, std::string(1024, 'a')), "true");
  // 1024 bytes is the longest pattern accepted; one more is refused whatever the text holds.
  EXPECT_EQ(safe_search(std::string(1025, 'a'), 0, "a"),
            "ValueError: regex pattern length 1025 exceeds limit 1024");
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so 600 of them make 1200 bytes: under the
  // limit as characters, over it as bytes.
  for (int i = 0; i < 600; ++i) wide += "\u00e9";
  EXPECT_EQ(safe_search(wide, 0, "a"), "ValueError: regex pattern length 1200 exceeds limit 1024");
}

TEST(SafeRegex, NestedQuantifiersAreRefusedBeforeCompiling) {
  struct Case {
    const char* pattern;
    const char* result;
  };
  // The check reads the pattern's characters rather than its parsed structure, so "[*)+]" is
  // refused although it is only a character class. A + or * right before a closing parenthesis
  // counts as the inner quantifier, with spaces, tabs and newlines skipped; an inner ? or {2} does
  // not. In "((a+))+" the outer quantifier follows a second parenthesis, so it passes.
  const Case cases[] = {
      {"(a+)+", NESTED},
      {"(a*)*", NESTED},
      {"(a+)?", NESTED},
      {"(a+){2}", NESTED},
      {"(x+ ) *", NESTED},
      {"[*)+]", NESTED},
      {"(a+\t)\n+", NESTED},
      {"((a+))+", "true"},
      {"(a?)+", "true"},
      {"(a{2})+", "true"},
      {"(a+)b+", "true"},
      {"(a+)", "true"},
      {"(a+)\v+", "false"},  // vertical tab is not skipped
      // Refused before any compilation: "(" alone would be a compile error.
      {"((a+)+", NESTED},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_search(c.pattern, 0, "aab"), c.result) << c.pattern;
  // Passes the check, then both engines refuse it: Python's error propagates.
  EXPECT_EQ(safe_search("a+)", 0, "a"), "error: unbalanced parenthesis at position 2");
}

TEST(SafeRegex, FlagsAndFallback) {
  // The numbers are those of Python's re module: 2 ignores case, 8 lets ^ match after a newline,
  // 16 lets the dot match a newline and 64 is verbose.
  EXPECT_EQ(safe_search("B", 2, "abc"), "true");
  EXPECT_EQ(safe_search("B", 0, "abc"), "false");
  EXPECT_EQ(safe_search("^b", 8, "a\nb"), "true");
  EXPECT_EQ(safe_search("^b", 0, "a\nb"), "false");
  EXPECT_EQ(safe_search("a.b", 16, "a\nb"), "true");
  EXPECT_EQ(safe_search("a.b", 0, "a\nb"), "false");
  EXPECT_EQ(safe_search("a b # comment", 64, "xaby"), "true");  // verbose, through Python's re
  EXPECT_EQ(safe_search("(?<=a)b", 0, "ab"), "true");
  EXPECT_EQ(safe_search("(?<=a)b", 0, "cb"), "false");
  EXPECT_EQ(safe_search("(a)\\1", 0, "xaax"), "true");
  std::string error = safe_search("(", 0, "x");
  // Finding the text at position 0 makes this a prefix test, so the position that Python adds to
  // its message is left open.
  EXPECT_EQ(error.rfind("error: missing ), unterminated subpattern", 0), 0u) << error;
}

TEST(SafeRegex, OptionsTextToFlags) {
  PyRef options = str("xsmiqii");
  // x gives 64, s 16, m 8 and i 2, which makes 90. The q adds nothing, and the repeated i sets the
  // same bit again instead of adding 2 each time.
  EXPECT_EQ(regex_flags_from_options(options.get()), 2 + 8 + 16 + 64);
  PyRef none = str("");
  EXPECT_EQ(regex_flags_from_options(none.get()), 0);
}

TEST(ProjectionCallable, ProjectsItsFirstArgumentWithTheCapturedProjection) {
  PyRef projection = PyRef::steal(testing::eval("{'a': 1}"));
  const Py_ssize_t before = Py_REFCNT(projection.get());
  PyRef fn = PyRef::steal(make_projection_callable(projection));
  ASSERT_TRUE(fn) << take_error();
  // The callable holds one reference to the projection itself, which is released when the callable
  // goes at the end of the test.
  EXPECT_EQ(Py_REFCNT(projection.get()), before + 1);
  // The second dict shows that further arguments are ignored. The _id field stays in the result
  // although the projection names only a.
  PyRef call =
      PyRef::steal(testing::eval("lambda f: f({'_id': 1, 'a': 2, 'b': 3}, {'ignored': 1})"));
  PyRef result = PyRef::steal(PyObject_CallOneArg(call.get(), fn.get()));
  ASSERT_TRUE(result) << take_error();
  PyRef text = PyRef::steal(PyObject_Repr(result.get()));
  EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "{'_id': 1, 'a': 2}");
  PyRef bad = PyRef::steal(PyObject_CallOneArg(fn.get(), Py_None));
  EXPECT_FALSE(bad);
  EXPECT_EQ(take_error(), "ValueError: apply_projection: doc must be a dict");
  fn = nullptr;
  EXPECT_EQ(Py_REFCNT(projection.get()), before);
}

}  // namespace
}  // namespace nimbat::py
