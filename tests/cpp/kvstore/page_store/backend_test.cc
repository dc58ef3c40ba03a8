#include "kvstore/tree_store/page_store/backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kvstore/tree_store/page_store/page_manager.h"
#include "test_support/temp_dir.h"

namespace nimbat::tarn {
namespace {

class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("db.tarn"); }

  static int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
  }

  nimbat::testing::TempDir dir_{"tarn-backend"};
  std::string path_;
};

TEST_F(FileBackendTest, SecondOpenIsRefusedAndLeavesNoDescriptor) {
  auto first = FileBackend::open(path_);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_NE(fcntl((*first)->fd(), F_GETFD) & FD_CLOEXEC, 0);
  int before = open_descriptors();
  auto second = FileBackend::open(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  EXPECT_EQ(open_descriptors(), before);
  first->reset();
  EXPECT_TRUE(FileBackend::open(path_));
}

TEST_F(FileBackendTest, ReadWriteAndLength) {
  auto backend = FileBackend::open(path_);
  ASSERT_TRUE(backend);
  StorageBackend& b = **backend;
  EXPECT_EQ(*b.len(), 0u);
  ASSERT_TRUE(b.set_len(200));
  EXPECT_EQ(*b.len(), 200u);
  std::vector<uint8_t> data = {1, 2, 3};
  ASSERT_TRUE(b.write(10, data));
  ASSERT_TRUE(b.write(10, {}));
  EXPECT_EQ(*b.read(9, 5), (std::vector<uint8_t>{0, 1, 2, 3, 0}));
  EXPECT_TRUE(b.read(500, 0)->empty());

  auto short_read = b.read(160, 100);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().to_string(), "failed to fill whole buffer");

  ASSERT_TRUE(b.set_len(11));
  EXPECT_EQ(*b.read(10, 1), std::vector<uint8_t>{1});
  ASSERT_TRUE(b.set_len(20));
  EXPECT_EQ(*b.read(10, 3), (std::vector<uint8_t>{1, 0, 0}));
  ASSERT_TRUE(b.sync_data(false));
  ASSERT_TRUE(b.sync_data(true));
  EXPECT_FALSE(b.set_len(~uint64_t{0}));
}

TEST_F(FileBackendTest, PageStoreOverARealFile) {
  {
    auto backend = FileBackend::open(path_);
    ASSERT_TRUE(backend);
    auto pm = PageManager::open(std::move(*backend));
    ASSERT_TRUE(pm) << pm.error().to_string();
    ASSERT_TRUE((*pm)->begin_writable());
    PageTrackerState ignore(PageTrackerState::Mode::Ignore);
    PageNumber number;
    {
      auto page = (*pm)->allocate(100, ignore);
      ASSERT_TRUE(page);
      page->memory_mut()[0] = 42;
      number = page->get_page_number();
    }
    ASSERT_TRUE((*pm)->commit(BtreeRoot{number, Checksum(), 1}, std::nullopt, std::nullopt,
                              TransactionId(1), false, false));
  }
  EXPECT_EQ(std::filesystem::file_size(path_), 1589248u);
  auto backend = FileBackend::open(path_);
  ASSERT_TRUE(backend);
  PageStoreOpenInfo info;
  auto pm = PageManager::open(std::move(*backend), {}, &info);
  ASSERT_TRUE(pm) << pm.error().to_string();
  EXPECT_FALSE(info.needs_recovery);
  auto root = (*pm)->get_data_root();
  ASSERT_TRUE(root);
  auto page = (*pm)->get_page(root->root);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->memory()[0], 42);
}

}  // namespace
}  // namespace nimbat::tarn
