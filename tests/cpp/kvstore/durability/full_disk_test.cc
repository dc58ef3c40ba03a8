// A real full disk: a database on a 2 MiB tmpfs is filled until a write fails for want of space.
// The failure must be a clear error and every commit acknowledged before it must stay. A new
// process then opens the file on the still full disk and reads everything back; a change there
// either fits in the file's free pages or fails with the same clear error and changes nothing;
// once some space is freed on the device, the change goes through. Growth reserves its space, so
// no page inside the file is a hole that a later write would need new space for.
//
// Mounting needs the right to mount (root in the machine's own namespace); where it is refused the
// test is skipped, and the fault-injecting backend test in the transaction tests covers the same
// behaviour without a real device.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crash/workload.h"
#include "kvstore/tarn.h"

namespace nimbat::tarn::testing {
namespace {

using crash::Model;
using crash::Op;

// A tmpfs of the given size, unmounted (with what it holds) when the test ends.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& size) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-full-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = buf.data();
    std::string options = "size=" + size;
    if (::mount("tarn-full-disk", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0) {
      error_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

constexpr const char* TABLE = "rows";

std::vector<Op> batch(int first, int count) {
  std::vector<Op> ops;
  for (int i = first; i < first + count; ++i) {
    std::string key = "row-" + std::to_string(1000000 + i);
    ops.push_back({Op::Kind::Insert, TABLE, key, std::string(700 + i % 300, 'a' + i % 26)});
  }
  return ops;
}

void write_ballast(const std::string& path, size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<char> block(bytes, 'b');
  ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
  ASSERT_EQ(std::fclose(f), 0);
}

TEST(FullDisk, AFullTmpfsFailsAWriteCleanlyAndANewProcessReadsDeletesAndReads) {
  SmallTmpfs disk("2m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "a 2 MiB tmpfs cannot be mounted here (" << disk.error()
                 << "); AFullDiskFailsGrowthButWritesInFreePagesGoOn covers the behaviour with a "
                    "fault-injecting backend";
  }
  // Space the new process frees on the device, as an operator would.
  std::string ballast = disk.file("ballast");
  write_ballast(ballast, 128 * 1024);
  std::string path = disk.file("data.tarn");
  Model acknowledged;
  std::string failure;
  {
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error();
    for (int first = 0; failure.empty(); first += 8) {
      ASSERT_LT(first, 100000) << "a 2 MiB tmpfs never filled up";
      std::vector<Op> ops = batch(first, 8);
      failure = crash::run_transaction(**db, ops);
      if (failure.empty()) crash::apply_ops(acknowledged, ops);
    }
  }
  ASSERT_FALSE(acknowledged.empty());
  const std::string full = "I/O error: No space left on device (os error 28)";
  EXPECT_NE(failure.find(full), std::string::npos) << failure;

  // The new process: open (repairing what the failed write left) and read it all on the full
  // disk, try a delete, then free space and delete.
  std::string removed = acknowledged[TABLE].begin()->first;
  Model expected = acknowledged;
  expected[TABLE].erase(removed);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = open_database(path);
    if (!db) {
      std::fprintf(stderr, "reopen: %s\n", db.error().to_string().c_str());
      _exit(1);
    }
    auto check = [&](const Model& model, const char* when, int code) {
      Model got;
      std::string e = crash::read_all(**db, got);
      if (e.empty()) e = crash::describe_difference(model, got);
      if (!e.empty()) {
        std::fprintf(stderr, "read back %s: %s\n", when, e.c_str());
        _exit(code);
      }
    };
    check(acknowledged, "on the full disk", 2);
    std::string e = crash::run_transaction(**db, {{Op::Kind::Remove, TABLE, removed, ""}});
    if (!e.empty()) {
      if (e.find(full) == std::string::npos) {
        std::fprintf(stderr, "delete on the full disk: %s\n", e.c_str());
        _exit(3);
      }
      check(acknowledged, "after a refused delete", 4);
      std::remove(ballast.c_str());
      e = crash::run_transaction(**db, {{Op::Kind::Remove, TABLE, removed, ""}});
      if (!e.empty()) {
        std::fprintf(stderr, "delete once space was freed: %s\n", e.c_str());
        _exit(5);
      }
    }
    check(expected, "after the delete", 6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the new process died";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the new process's message above";
}

}  // namespace
}  // namespace nimbat::tarn::testing
