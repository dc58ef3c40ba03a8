// The Value-tree side of the Python conversions: it must classify values exactly as the byte
// writer does, and the mapping and stage-list checks the engine paths run on their arguments.
#include <gtest/gtest.h>

#include <string>

#include "bindings/values/convert.h"
#include "bson/codec.h"
#include "python_env.h"

namespace nimbat::py {
namespace {

using testing::eval;
using testing::run;
using testing::take_error;

// Renders bytes as lowercase hex, so that a mismatch between two encodings prints as readable text
// instead of as raw vectors.
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // The high four bits come first: 0xA5 gives DIGITS[10], then DIGITS[5], so "a5".
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

// Runs a conversion that is expected to fail and returns "Type: text" of its exception.
template <class F>
std::string failure_of(F&& convert) {
  // The check is an EXPECT, so the function goes on to return the error text even when the
  // conversion wrongly succeeds, and the caller's comparison then fails too.
  auto result = convert();
  EXPECT_FALSE(result.has_value());
  return take_error();
}

// Sends each dict down two routes, py_dict_to_document followed by bson::encode, and
// encode_bson_document directly, and demands the same bytes. A type rule changed in one writer
// alone shows up here.
TEST(Values, TreeAndByteWritersAgreeOnEveryRung) {
  // Values chosen at the edges of the type rules: 2**40 does not fit an int32 while -(2**31) just
  // does; the same hex text stands under "_id" and under "k"; 678999 microseconds is finer than
  // the milliseconds a BSON date holds, so both writers must shorten it alike; Named only looks
  // like an ObjectId through its name and its text.
  run(R"(
import datetime, re, uuid, warnings
class Named:
    pass
Named.__qualname__ = "ObjectId"
Named.__str__ = lambda self: "65A1B2C3D4E5F60718293A4B"
class Sub(dict):
    pass
tree_cases = [
    {"n": None, "t": True, "i": 5, "l": 2**40, "neg": -(2**31), "f": 1.5, "s": "h\u00e9",
     "min": "$MinKey", "max": "$MaxKey"},
    {"_id": "65a1b2c3d4e5f60718293a4b", "in": [{"_id": "65A1B2C3D4E5F60718293A4B"}],
     "k": "65a1b2c3d4e5f60718293a4b", "short": {"_id": "65a1"}, "mk": {"_id": "$MinKey"}},
    {"u": uuid.UUID(int=7), "b": b"\x00\x01", "p": re.compile("a.b", re.I | re.S | re.U),
     "tup": (1, (2, [3])), "sub": Sub(x=1),
     "d": datetime.datetime(2020, 1, 2, 3, 4, 5, 678999, tzinfo=datetime.timezone.utc),
     "named": Named()},
]
)");
  PyRef cases = PyRef::steal(eval("tree_cases"));
  ASSERT_TRUE(cases);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cases.get()); ++i) {
    // A borrowed reference: the list held by cases keeps the dict alive for the whole pass.
    PyObject* dict = PyList_GET_ITEM(cases.get(), i);
    auto doc = py_dict_to_document(dict);
    ASSERT_TRUE(doc.has_value()) << take_error();
    auto from_tree = bson::encode(*doc);
    ASSERT_TRUE(from_tree.has_value());
    PyRef bytes = PyRef::steal(encode_bson_document(dict));
    ASSERT_TRUE(bytes) << take_error();
    // p points into the buffer of bytes and is used again for the decoding below, so bytes must
    // stay alive to the end of the pass.
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    EXPECT_EQ(hex(*from_tree), hex({p, static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))}))
        << "case " << i;
    // And back: the tree converts to the same dict that the byte reader gives.
    PyRef from_value = PyRef::steal(document_to_py_dict(*doc));
    PyRef from_bytes =
        PyRef::steal(decode_bson_document({p, static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))}));
    ASSERT_TRUE(from_value && from_bytes) << take_error();
    // The comparison returns 1 for equal, 0 for unequal and -1 when it raises, so testing for
    // exactly 1 also catches an error.
    EXPECT_EQ(PyObject_RichCompareBool(from_value.get(), from_bytes.get(), Py_EQ), 1);
  }
}

// Covers py_mapping_to_document, which takes an object that is not a dict and reads the pairs its
// items() returns.
TEST(Values, MappingsOtherThanDictsGoThroughItems) {
  run(R"(
class Pairs:
    def __init__(self, pairs):
        self.pairs = pairs
    def items(self):
        return self.pairs
class NoItems:
    pass
class BadItems:
    def items(self):
        raise KeyError("hidden")
)");
  // Four pairs make three fields: the second 'a' overwrites the value of the first, and '_id' and
  // 'b' keep their places after it.
  PyRef pairs = PyRef::steal(
      eval("Pairs([('a', 1), ('_id', '65a1b2c3d4e5f60718293a4b'), ('b', '$MinKey'), ('a', 2)])"));
  auto doc = py_mapping_to_document(pairs.get());
  ASSERT_TRUE(doc.has_value()) << take_error();
  // A repeated key replaces the value at its first place; no _id rule on this path.
  ASSERT_EQ(doc->size(), 3u);
  EXPECT_EQ(doc->at(0).key, "a");
  EXPECT_EQ(doc->at(0).value, bson::Value(int32_t{2}));
  // The 24 hex digits stay a string although the key is "_id".
  EXPECT_EQ(doc->at(1).value, bson::Value(std::string("65a1b2c3d4e5f60718293a4b")));
  // The text "$MinKey" does become the MinKey value on this path, unlike the hex text above.
  EXPECT_EQ(doc->at(2).value, bson::Value(bson::MinKey{}));

  // A missing items() and one that raises give the same TypeError, so the KeyError text "hidden"
  // must not come through. Faults in what items() returned keep Python's own error, as with the
  // one-element tuple and the int.
  struct Case {
    const char* object;
    const char* error;
  } cases[] = {
      {"NoItems()", "TypeError: Expected a dict-like object with .items(), got NoItems"},
      {"BadItems()", "TypeError: Expected a dict-like object with .items(), got BadItems"},
      {"Pairs([(1, 'x')])", "TypeError: documents must have only str keys, key was of type 'int'"},
      {"Pairs([('a',)])", "IndexError: tuple index out of range"},
      {"Pairs(5)", "TypeError: 'int' object is not iterable"},
  };
  for (const Case& c : cases) {
    PyRef obj = PyRef::steal(eval(c.object));
    ASSERT_TRUE(obj) << take_error();
    EXPECT_EQ(failure_of([&] { return py_mapping_to_document(obj.get()); }), c.error) << c.object;
  }
}

// Only the first key of a stage decides: {'$match': {}, 'x': 1} is accepted although 'x' has no
// dollar sign. The number in a message counts stages from 0, so a bad second stage is "stage 1". A
// quote inside a key is escaped in the list of keys.
TEST(Values, StageListsNeedNonEmptyStagesWithOperatorKeys) {
  struct Case {
    const char* stages;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"[{'$match': {}}, {'$limit': 1}]", nullptr},
      {"[{'$match': {}, 'x': 1}]", nullptr},
      {"[]", nullptr},
      {"[{'$match': {}}, {'limit': 1}]",
       "ValueError: Pipeline stage 1 has invalid operator key \"limit\" (expected a $-prefixed "
       "operator like $match, $group, etc.). All keys: [\"limit\"]"},
      {"[{'a': 1, 'b\"': 2}]",
       "ValueError: Pipeline stage 0 has invalid operator key \"a\" (expected a $-prefixed "
       "operator like $match, $group, etc.). All keys: [\"a\", \"b\\\"\"]"},
      {"[{'': 1}]",
       "ValueError: Pipeline stage 0 has invalid operator key \"\" (expected a $-prefixed "
       "operator like $match, $group, etc.). All keys: [\"\"]"},
      {"[{}]", "ValueError: Pipeline stage 0 is an empty document"},
      {"[{'$match': {}}, 5]", "TypeError: Expected a dict-like object with .items(), got int"},
  };
  for (const Case& c : cases) {
    PyRef list = PyRef::steal(eval(c.stages));
    ASSERT_TRUE(list) << take_error();
    auto stages = pipeline_from_py_list(list.get());
    if (c.error == nullptr) {
      ASSERT_TRUE(stages.has_value()) << c.stages << ": " << take_error();
      // An accepted list keeps its length, so no stage is dropped or merged; for the empty list
      // both sides are 0.
      EXPECT_EQ(stages->size(), static_cast<size_t>(PyList_GET_SIZE(list.get())));
    } else {
      EXPECT_FALSE(stages.has_value()) << c.stages;
      EXPECT_EQ(take_error(), c.error) << c.stages;
    }
  }
}

}  // namespace
}  // namespace nimbat::py
