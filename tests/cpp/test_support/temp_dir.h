// The one temporary directory of the C++ suites: made fresh for a test, removed with everything in
// it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbat::testing {

class TempDir {
 public:
  enum class Where : bool {
    Disk,             // the system's temporary directory
    MemoryWhenThere,  // /dev/shm when the machine has it (syncs cost nothing there)
  };

  explicit TempDir(std::string_view prefix = "nimbat", Where where = Where::Disk) {
    namespace fs = std::filesystem;
    fs::path base = where == Where::MemoryWhenThere && fs::exists("/dev/shm")
                        ? fs::path("/dev/shm")
                        : fs::temp_directory_path();
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary directory from " << pattern;
      return;
    }
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbat::testing
