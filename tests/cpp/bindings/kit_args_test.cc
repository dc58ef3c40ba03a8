// Argument binding and conversions of the binding kit.
#include <gtest/gtest.h>

#include <vector>

#include "bindings/kit/kit.h"
#include "python_env.h"

namespace nimbat::py {
namespace {

using testing::eval;
using testing::take_error;

// Binds `call_args` (a Python expression giving a tuple) and `call_kwargs` (a dict expression)
// against `doc`, the way a fastcall entry does.
struct Call {
  // Members are initialised in declaration order, and args is built from sig, so sig has to stay
  // ahead of it.
  Signature sig;
  // These two own the argument objects. The pointers handed to bind are borrowed from them, so
  // they live as long as args does.
  PyRef args_tuple;
  PyRef kwargs;
  Args args;
  bool ok;

  Call(const char* doc, const char* positional, const char* keywords = "{}")
      : sig(Signature::from_doc(doc)),
        args_tuple(PyRef::steal(eval(positional))),
        kwargs(PyRef::steal(eval(keywords))),
        args(sig) {
    // Fastcall layout: positional values first, then keyword values, with the keyword names in a
    // separate tuple in the same order. "(1,)" with "{'b': 2}" gives the values 1, 2 and the names
    // ('b',).
    std::vector<PyObject*> flat;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args_tuple.get()); ++i) {
      flat.push_back(PyTuple_GET_ITEM(args_tuple.get(), i));
    }
    PyRef names = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs.get())));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs.get(), &pos, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference while PyDict_Next only lends one, hence the new
      // reference.
      PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(key));
      flat.push_back(value);
    }
    // The count covers positional values alone; bind learns of the keyword values from the names
    // tuple, which is null when there are none.
    ok = args.bind(flat.data(), static_cast<size_t>(PyTuple_GET_SIZE(args_tuple.get())),
                   PyDict_GET_SIZE(kwargs.get()) ? names.get() : nullptr);
  }
};

// Indexes used by the tests below: doc 0, key 1, flag 2, limit 3. The bare "*" takes no index.
constexpr const char* kDoc = "f(doc, key, *, flag=False, limit=None)\n--\n\ntext";

TEST(Signature, ParsesTheDocstringSignatureLine) {
  // $self, the bare "*" and **kwargs are not counted as parameters, which leaves a, b, c and d. Of
  // these, a and b are positional, and c shows that a keyword-only parameter may lack a default.
  Signature s = Signature::from_doc("m($self, a, b=1, *, c, d=\"x\", **kwargs)\n--\n\n");
  EXPECT_EQ(s.name(), "m");
  ASSERT_EQ(s.params().size(), 4u);
  EXPECT_EQ(s.positional_count(), 2u);
  EXPECT_TRUE(s.has_var_keywords());
  EXPECT_FALSE(s.params()[0].has_default);
  EXPECT_TRUE(s.params()[1].has_default);
  EXPECT_TRUE(s.params()[2].keyword_only);
  EXPECT_FALSE(s.params()[2].has_default);
  EXPECT_EQ(Signature::from_doc("g()\n--\n\n").params().size(), 0u);
}

TEST(Args, BindsPositionalAndKeywordArguments) {
  Call c(kDoc, "({}, 'a.b')", "{'limit': 5}");
  ASSERT_TRUE(c.ok) << take_error();
  EXPECT_TRUE(PyDict_Check(c.args[0]));
  EXPECT_EQ(*c.args.str(1), "a.b");
  // An argument that was not passed is a null slot. The fallback comes from the conversion call,
  // not the docstring: the signature says flag=False, yet boolean(2, true) gives true.
  EXPECT_EQ(c.args[2], nullptr);
  EXPECT_EQ(*c.args.boolean(2, true), true);
  EXPECT_EQ(*c.args.i64(3), 5);

  // The keywords come in a different order from the signature, so they must be matched by name and
  // not by position.
  Call by_name(kDoc, "()", "{'key': 'k', 'doc': 1, 'flag': True}");
  ASSERT_TRUE(by_name.ok) << take_error();
  EXPECT_EQ(*by_name.args.str(1), "k");
  EXPECT_TRUE(*by_name.args.boolean(2));
}

TEST(Args, BindingErrorsUseTheInterpretersTexts) {
  // Each row breaks one binding rule. In the second, flag is keyword-only, so a third positional
  // value is one too many even though the signature has four parameters.
  struct Case {
    const char* positional;
    const char* keywords;
    const char* message;
  } cases[] = {
      {"({},)", "{}", "TypeError: f() missing 1 required positional argument: 'key'"},
      {"({}, 'k', True)", "{}", "TypeError: f() takes 2 positional arguments but 3 were given"},
      {"({}, 'k')", "{'flags': 1}", "TypeError: f() got an unexpected keyword argument 'flags'"},
      {"({}, 'k')", "{'key': 'x'}", "TypeError: f() got multiple values for argument 'key'"},
  };
  for (const Case& c : cases) {
    Call call(kDoc, c.positional, c.keywords);
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(take_error(), c.message);
  }
  // Two missing names switch the message to the plural and join the names with "and".
  Call kw_only("g(a, *, b, c)\n--\n\n", "(1,)");
  EXPECT_FALSE(kw_only.ok);
  EXPECT_EQ(take_error(), "TypeError: g() missing 2 required keyword-only arguments: 'b' and 'c'");
}

TEST(Args, VarKeywordsCollectTheRestIntoADict) {
  // name takes the positional value, and both keywords match no parameter, so both land in the
  // dict.
  Call c("create_collection($self, name, **kwargs)\n--\n\n", "('c',)", "{'validator': {}, 'x': 1}");
  ASSERT_TRUE(c.ok) << take_error();
  ASSERT_NE(c.args.var_keywords(), nullptr);
  EXPECT_EQ(PyDict_GET_SIZE(c.args.var_keywords()), 2);
  Call none("create_collection($self, name, **kwargs)\n--\n\n", "('c',)");
  ASSERT_TRUE(none.ok);
  // Without extra keywords there is no dict at all, so callers must check for null before reading
  // it.
  EXPECT_EQ(none.args.var_keywords(), nullptr);
}

TEST(Args, TupleAndDictConventionBindsTheSame) {
  Signature sig = Signature::from_doc("create_index($self, keys, options=None, **kwargs)\n--\n\n");
  PyRef tuple = PyRef::steal(eval("('a',)"));
  PyRef dict = PyRef::steal(eval("{'options': {}, 'name': 'n'}"));
  Args args(sig);
  // This overload takes a tuple and a dict instead of a flat array. options matches a parameter
  // and fills slot 1, leaving only name for the extra keywords.
  ASSERT_TRUE(args.bind(tuple.get(), dict.get())) << take_error();
  EXPECT_TRUE(PyDict_Check(args[1]));
  EXPECT_EQ(PyDict_GET_SIZE(args.var_keywords()), 1);

  // Accepting **kwargs does not loosen the rule that keyword names are strings. A separate Args
  // keeps the earlier successful bind out of this case.
  PyRef bad = PyRef::steal(eval("{1: 2}"));
  Args refused(sig);
  EXPECT_FALSE(refused.bind(tuple.get(), bad.get()));
  EXPECT_EQ(take_error(), "TypeError: create_index() keywords must be strings");
}

TEST(Args, ConversionsPrefixTypeErrorsWithTheArgumentName) {
  constexpr const char* doc = "h(flag, name, n, u, d, l)\n--\n\n";
  // index selects both the argument and the conversion tried on it; the other values in a row are
  // fillers of the right type. 2**63 is one past the largest i64.
  struct Case {
    const char* positional;
    int index;
    const char* message;
  } cases[] = {
      {"(1, 's', 1, 1, {}, [])", 0,
       "TypeError: argument 'flag': 'int' object is not an instance of 'bool'"},
      {"(True, None, 1, 1, {}, [])", 1,
       "TypeError: argument 'name': 'None' is not an instance of 'str'"},
      {"(True, b's', 1, 1, {}, [])", 1,
       "TypeError: argument 'name': 'bytes' object is not an instance of 'str'"},
      {"(True, 's', 1.0, 1, {}, [])", 2,
       "TypeError: argument 'n': 'float' object cannot be interpreted as an integer"},
      {"(True, 's', 1, 1, [], [])", 4,
       "TypeError: argument 'd': 'list' object is not an instance of 'dict'"},
      {"(True, 's', 1, 1, {}, ())", 5,
       "TypeError: argument 'l': 'tuple' object is not an instance of 'list'"},
      // Other exceptions pass unchanged, without the prefix.
      {"(True, 's', 2**63, 1, {}, [])", 2, "OverflowError: int too big to convert"},
      {"(True, 's', 1, -1, {}, [])", 3, "OverflowError: can't convert negative int to unsigned"},
  };
  for (const Case& c : cases) {
    Call call(doc, c.positional);
    // Binding succeeds even for the wrong types, since types are checked only when a value is
    // converted.
    ASSERT_TRUE(call.ok) << take_error();
    // Starts as true so that a row whose index has no case below fails the test instead of passing
    // unnoticed.
    bool ok = true;
    switch (c.index) {
      case 0:
        ok = call.args.boolean(0).has_value();
        break;
      case 1:
        ok = call.args.str(1).has_value();
        break;
      case 2:
        ok = call.args.i64(2).has_value();
        break;
      case 3:
        ok = call.args.u64(3).has_value();
        break;
      case 4:
        ok = call.args.dict(4).has_value();
        break;
      case 5:
        ok = call.args.list(5).has_value();
        break;
    }
    EXPECT_FALSE(ok) << c.positional;
    EXPECT_EQ(take_error(), c.message) << c.positional;
  }
}

TEST(Args, ExactBoolAndSubclassesOfContainers) {
  // Defines the subclasses that the expression below instantiates. Containers and strings accept
  // subclasses, whereas the flag must be a real bool, as the int 1 refused in the test above
  // shows.
  testing::run("class D(dict): pass\nclass L(list): pass\nclass S(str): pass\n");
  Call call("h(flag, d, l, s, i)\n--\n\n", "(False, D(), L(), S('x'), True)");
  ASSERT_TRUE(call.ok);
  EXPECT_EQ(*call.args.boolean(0), false);
  EXPECT_TRUE(call.args.dict(1).has_value());
  EXPECT_TRUE(call.args.list(2).has_value());
  EXPECT_EQ(*call.args.str(3), "x");
  EXPECT_EQ(*call.args.i64(4), 1);  // integers accept True through the index protocol
}

TEST(Args, OptionalConversionsTreatNoneAsAbsent) {
  Call call(kDoc, "({}, 'k')", "{'limit': None}");
  ASSERT_TRUE(call.ok);
  // There are two layers: the outer one says the conversion succeeded, the inner one whether a
  // value is present. limit is an explicit None and flag was never passed, and both come out as
  // absent.
  EXPECT_FALSE(call.args.optional_i64(3)->has_value());
  EXPECT_FALSE(call.args.optional_str(2)->has_value());
}

TEST(Convert, TakePyStringReleasesTheReference) {
  PyObject* text = PyUnicode_FromString("héllo");
  // The extra reference keeps the object alive after take_py_string gives one up, so its count can
  // still be read. The count must drop by exactly one, and the Py_DECREF below releases the
  // reference kept here.
  Py_INCREF(text);
  Py_ssize_t before = Py_REFCNT(text);
  auto s = take_py_string(text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "héllo");
  EXPECT_EQ(Py_REFCNT(text), before - 1);
  Py_DECREF(text);
  // A non-string yields no value and leaves a TypeError set, here without an argument name prefix
  // because no Args is involved.
  EXPECT_FALSE(take_py_string(PyLong_FromLong(1)).has_value());
  EXPECT_EQ(take_error(), "TypeError: 'int' object is not an instance of 'str'");
}

TEST(Convert, RecursionGuardStopsDeepWalks) {
  int depth = 0;
  std::function<bool()> walk = [&]() -> bool {
    // Each level holds its guard until it returns, so nested calls add up against the recursion
    // limit. The text given here ends up at the end of the error message.
    RecursionGuard guard(" while walking a test document");
    if (!guard.ok()) return false;
    ++depth;
    // The ceiling ends the walk with true if the guard never refuses, which fails the EXPECT_FALSE
    // below. depth counts only the levels the guard let through.
    return depth > 100000 ? true : walk();
  };
  EXPECT_FALSE(walk());
  EXPECT_EQ(take_error(),
            "RecursionError: maximum recursion depth exceeded while walking a test document");
  EXPECT_LT(depth, 100000);
}

}  // namespace
}  // namespace nimbat::py
