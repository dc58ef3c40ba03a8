// The command handlers' shared helpers: tolerant field readers, the required-list reader, the
// sorting of result documents in the aggregation sort order, and the table of error codes.
#include <gtest/gtest.h>

#include <string>

#include "bindings/wire/commands/find_sort.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/protocol/error_codes.h"
#include "python_env.h"

namespace nimbat::py {
namespace {

using testing::eval;
using testing::run;
using testing::take_error;

// A name entered twice would answer with whichever number comes first; a reply by name must carry
// the very number its constant gives.
TEST(WireErrorCodes, EveryNameFindsItsOwnEntry) {
#define EXPECT_OWN_ENTRY(constant, number, text)                                     \
  EXPECT_EQ(wire::code_for_code_name(text).code, wire::code::constant.code) << text; \
  EXPECT_EQ(wire::code_for_code_name(text).name, text);
  NIMBAT_WIRE_ERROR_CODES(EXPECT_OWN_ENTRY)
#undef EXPECT_OWN_ENTRY
  EXPECT_EQ(wire::code_for_code_name("writeConflict").code, 1);
  EXPECT_EQ(wire::code_for_code_name("writeConflict").name, "InternalError");
}

// repr() of the sorted list, or the error.
std::string sorted_repr(const char* docs, const char* spec) {
  PyRef documents = PyRef::steal(eval(docs));
  PyRef sort_spec = PyRef::steal(eval(spec));
  if (!documents || !sort_spec) return take_error();
  auto sorted = sort_documents_by_spec(documents.get(), sort_spec.get());
  if (!sorted) return take_error();
  PyRef text = PyRef::steal(PyObject_Repr(sorted->get()));
  return PyUnicode_AsUTF8(text.get());
}

TEST(WireHelpers, SortingFollowsTheAggregationOrder) {
  struct Case {
    const char* docs;
    const char* spec;
    const char* expected;
  };
  const Case cases[] = {
      // Numbers by value (10 after 9), None and missing first and in input order.
      {"[{'a': 2}, {'a': None}, {}, {'a': 10}, {'a': 9.5}]", "{'a': 1}",
       "[{'a': None}, {}, {'a': 2}, {'a': 9.5}, {'a': 10}]"},
      {"[{'a': 2}, {'a': None}, {}, {'a': 10}]", "{'a': -1}",
       "[{'a': 10}, {'a': 2}, {'a': None}, {}]"},
      // Kinds rank before values: numbers < strings < documents < booleans.
      {"[{'a': True}, {'a': 'abd'}, {'a': {'x': 1}}, {'a': 'abc'}, {'a': 3}]", "{'a': 1}",
       "[{'a': 3}, {'a': 'abc'}, {'a': 'abd'}, {'a': {'x': 1}}, {'a': True}]"},
      // Several keys; a list of pairs; a direction counts by its sign whatever its number type.
      {"[{'a': 1, 'b': 1}, {'a': 0, 'b': 5}, {'a': 1, 'b': 2}]", "{'a': 1, 'b': -1}",
       "[{'a': 0, 'b': 5}, {'a': 1, 'b': 2}, {'a': 1, 'b': 1}]"},
      {"[{'a': 1, 'b': 1}, {'a': 0, 'b': 5}, {'a': 1, 'b': 2}]", "[('a', -1.0), ['b', 2]]",
       "[{'a': 1, 'b': 1}, {'a': 1, 'b': 2}, {'a': 0, 'b': 5}]"},
      {"[{'a': 2}, {'a': 1}, {'a': 3}]", "{'a': {'$meta': 'textScore'}}",
       "[{'a': 1}, {'a': 2}, {'a': 3}]"},
      // Any other direction is refused, even with nothing to sort.
      {"[{'a': 1}, {'a': 2}]", "[('a', 'down')]",
       "CommandRefusal: sort direction of 'a' must be 1 (ascending) or -1 (descending), not "
       "'down'"},
      {"[]", "{'a': 0}",
       "CommandRefusal: sort direction of 'a' must be 1 (ascending) or -1 (descending), not 0"},
      {"[{'a': 1}]", "{'a': True}",
       "CommandRefusal: sort direction of 'a' must be 1 (ascending) or -1 (descending), not "
       "True"},
      // Dotted paths.
      {"[{'p': {'q': 3}}, {'p': {'q': 1}}, {'p': 7}]", "{'p.q': 1}",
       "[{'p': 7}, {'p': {'q': 1}}, {'p': {'q': 3}}]"},
      // A spec of another type leaves the order alone; so does an empty one; any iterable works.
      {"[{'a': 2}, {'a': 1}]", "'a'", "[{'a': 2}, {'a': 1}]"},
      {"[{'a': 2}, {'a': 1}]", "{}", "[{'a': 2}, {'a': 1}]"},
      {"iter([{'a': 2}, {'a': 1}])", "{'a': 1}", "[{'a': 1}, {'a': 2}]"},
      {"[]", "{'a': 1}", "[]"},
      // A field name that is not text is refused.
      {"[{'a': 1}, {'a': 2}]", "{1: 1}", "TypeError: 'int' object is not an instance of 'str'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted_repr(c.docs, c.spec), c.expected) << c.docs << " by " << c.spec;
  }
}

TEST(WireHelpers, SortingReturnsTheSameDocumentObjects) {
  run("docs = [{'a': 2}, {'a': 1}]");
  PyRef docs = PyRef::steal(eval("docs"));
  PyRef spec = PyRef::steal(eval("{'a': 1}"));
  auto sorted = sort_documents_by_spec(docs.get(), spec.get());
  ASSERT_TRUE(sorted);
  EXPECT_EQ(PyList_GET_ITEM(sorted->get(), 0), PyList_GET_ITEM(docs.get(), 1));
}

TEST(WireHelpers, OptionalFieldsFallBackToTheirDefaults) {
  run("command = {'name': 'x', 'n': '5', 'b': True, 'i': 7, 'no': 'no', 'zero': 0, 'big': 2**70}");
  PyRef command = PyRef::steal(eval("command"));
  PyObject* c = command.get();
  EXPECT_EQ(*get_str_or_default(c, "name", "d"), "x");
  EXPECT_EQ(*get_str_or_default(c, "i", "d"), "d");
  EXPECT_EQ(*get_str_or_default(c, "absent", "d"), "d");
  EXPECT_EQ(*get_int_or_default(c, "n", 3), 3);
  EXPECT_EQ(*get_int_or_default(c, "b", 3), 1);
  EXPECT_EQ(*get_int_or_default(c, "i", 3), 7);
  EXPECT_EQ(*get_int_or_default(c, "big", 3), 3);
  EXPECT_EQ(*get_bool_or_default(c, "no", false), true);
  EXPECT_EQ(*get_bool_or_default(c, "zero", true), false);
  EXPECT_EQ(*get_bool_or_default(c, "absent", true), true);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(WireHelpers, RequiredListsAreChecked) {
  run("command = {'documents': [{}], 'updates': {}}");
  PyRef command = PyRef::steal(eval("command"));
  auto documents = require_key(command.get(), "documents");
  ASSERT_TRUE(documents);
  EXPECT_EQ(PyList_GET_SIZE(documents->get()), 1);
  EXPECT_FALSE(require_key(command.get(), "deletes"));
  EXPECT_EQ(take_error(), "KeyError: 'missing required key: deletes'");
  EXPECT_FALSE(require_key(command.get(), "updates"));
  EXPECT_EQ(take_error(), "TypeError: 'dict' object is not an instance of 'list'");
}

}  // namespace
}  // namespace nimbat::py
