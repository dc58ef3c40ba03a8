// Group key texts: Python reaches them only through grouping and joins, which show whether two
// values share a key but not the key itself.
#include "bindings/pyagg/pyagg.h"

#include <gtest/gtest.h>

#include <string>

#include "python_env.h"

namespace nimbat::py {
namespace {

using testing::take_error;

// The key of a Python expression's value, or the exception as "Type: text".
std::string key_of(const std::string& expression) {
  PyRef value = PyRef::steal(testing::eval(expression));
  if (!value) return take_error();
  auto key = encode_group_key(value.get());
  if (!key) return take_error();
  return *key;
}

TEST(PythonGroupKey, Texts) {
  struct Case {
    const char* expression;
    const char* key;
  };
  const Case cases[] = {
      {"None", "__null__"},
      {"'abc'", "s:abc"},
      {"'__null__'", "s:__null__"},
      {"True", "b:true"},
      {"False", "b:false"},
      {"42", "i:42"},
      {"-7", "i:-7"},
      {"2**63 - 1", "i:9223372036854775807"},
      {"-2**63", "i:-9223372036854775808"},
      {"2.5", "f:2.5"},
      {"3.0", "f:3"},
      {"1e21", "f:1000000000000000000000"},
      {"1e-7", "f:0.0000001"},
      {"-0.0", "f:-0"},
      {"float('nan')", "f:NaN"},
      {"float('-inf')", "f:-inf"},
      {"2**64", "f:18446744073709552000"},
      {"-2**63 - 1", "f:-9223372036854776000"},
      {"[1, 'a']", "j:[1, \"a\"]"},
      {"(1, 'a')", "j:[1, \"a\"]"},
      {"{'b': 1, 'a': 2}", "j:{\"b\": 1, \"a\": 2}"},
      {"'\\u00e9'", "s:\u00e9"},
      {"{'x': '\\u00e9'}", "j:{\"x\": \"\\u00e9\"}"},
      {"'\\udc80'", "j:\"\\udc80\""},  // no UTF-8 form: its JSON text
      {"__import__('decimal').Decimal('2.50')", "f:2.5"},
      {"type('I', (int,), {})(5)", "i:5"},
      {"b'x'", "TypeError: Object of type bytes is not JSON serializable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_of(c.expression), c.key) << c.expression;
  }
  // Beyond the float range: the integer's own digits.
  EXPECT_EQ(key_of("10**400"), "j:1" + std::string(400, '0'));
}

}  // namespace
}  // namespace nimbat::py
