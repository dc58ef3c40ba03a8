// bson_tool: converts between canonical Extended JSON and BSON bytes, one document per line.
//
//   bson_tool encode   each input line is an Extended JSON document; prints its BSON in hex
//   bson_tool decode   each input line is BSON in hex; prints canonical Extended JSON
//   bson_tool debug    each input line is BSON in hex; prints the debug notation
//
// A line that cannot be converted prints "error: <message>" in its place; the exit status is 1
// when any line failed.
#include <cstdio>
#include <iostream>
#include <string>

#include "bson/codec.h"
#include "bson/debug.h"
#include "bson/extjson.h"

namespace {

using namespace nimbat::bson;

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> from_hex(std::string_view hex) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return error(ErrorKind::Malformed, "odd number of hex digits");
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return error(ErrorKind::Malformed, "invalid hex digit");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> convert(std::string_view mode, std::string_view line) {
  if (mode == "encode") {
    Document doc = NB_TRY(parse_extjson(line));
    return to_hex(NB_TRY(encode(doc)));
  }
  std::vector<uint8_t> bytes = NB_TRY(from_hex(line));
  Document doc = NB_TRY(decode(bytes));
  if (mode == "decode") return to_extjson(doc);
  return debug_string(doc);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "encode" && mode != "decode" && mode != "debug") {
    std::fprintf(stderr, "usage: %s encode|decode|debug < lines\n", argv[0]);
    return 2;
  }
  std::ios::sync_with_stdio(false);
  bool failed = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto out = convert(mode, line);
    if (out) {
      std::cout << *out << '\n';
    } else {
      failed = true;
      std::cout << "error: " << out.error().message << '\n';
    }
  }
  return failed ? 1 : 0;
}
