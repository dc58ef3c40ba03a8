// Scratch files for the durability tests: a directory in memory when the machine has one (every
// image the tests open is synced, which costs nothing there), removed with its content at the end.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace nimbat::tarn::testing {

struct ScratchDir : nimbat::testing::TempDir {
  ScratchDir() : nimbat::testing::TempDir("tarn-durability", Where::MemoryWhenThere) {}
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::remove(path);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace nimbat::tarn::testing
