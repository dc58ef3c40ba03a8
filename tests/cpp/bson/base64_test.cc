// Base64: the canonical decoder accepts exactly the texts the encoder writes.
#include "bson/base64.h"

#include <gtest/gtest.h>

namespace nimbat::bson {
namespace {

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Canonical, RoundTripsEveryLengthOfOneToFourGroups) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 13; ++i) {
    const std::string text = base64_encode(data);
    auto decoded = base64_decode_canonical(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, data);
    data.push_back(static_cast<uint8_t>(0xf7 * i + 3));
  }
  EXPECT_EQ(base64_encode(bytes("pencil")), "cGVuY2ls");
  EXPECT_EQ(*base64_decode_canonical("cGVuY2w="), bytes("pencl"));
}

TEST(Base64Canonical, RefusesEveryNonCanonicalForm) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"cGVuY2w", "length 7 is not a multiple of 4"},    // padding left out
      {"cGVuY2w==", "length 9 is not a multiple of 4"},  // too much padding
      {"cGVuY2x=", "non-zero unused bits in the last symbol"},
      {"AB==", "non-zero unused bits in the last symbol"},  // "AA==" is the canonical form
      {"A===", "misplaced padding at offset 1"},
      {"====", "misplaced padding at offset 0"},
      {"AA=A", "misplaced padding at offset 2"},
      {"AA==AAAA", "misplaced padding at offset 2"},  // padding inside the text
      {"AAA-", "invalid symbol '-' at offset 3"},     // the URL-safe alphabet
      {"AA A", "invalid symbol ' ' at offset 2"},
      {"AAA\n", "invalid symbol byte 0x0a at offset 3"},
      {std::string_view("AA\0A", 4), "invalid symbol byte 0x00 at offset 2"},
  };
  for (const Case& c : cases) {
    auto decoded = base64_decode_canonical(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
  // The lenient decoder of Extended JSON keeps accepting unpadded text.
  EXPECT_EQ(*base64_decode("cGVuY2w"), bytes("pencl"));
}

}  // namespace
}  // namespace nimbat::bson
