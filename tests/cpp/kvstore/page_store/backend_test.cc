#include "kvstore/tree_store/page_store/backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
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
  FileBackend first(path_);
  auto created = open_backend(first);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_TRUE(*created);
  EXPECT_NE(fcntl(first.fd(), F_GETFD) & FD_CLOEXEC, 0);
  int before = open_descriptors();
  {
    FileBackend second(path_);
    auto refused = open_backend(second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Database already open. Cannot acquire lock.");
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(FileBackendTest, ReopeningTheFileCreatesNothing) {
  { ASSERT_TRUE(*open_backend(*std::make_unique<FileBackend>(path_))); }
  FileBackend again(path_);
  auto created = open_backend(again);
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
}

TEST_F(FileBackendTest, ReadWriteAndLength) {
  FileBackend b(path_);
  ASSERT_TRUE(open_backend(b));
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
  ASSERT_TRUE(b.sync_data());
  EXPECT_FALSE(b.set_len(~uint64_t{0}));
}

// A run of parts lands as the parts joined, also past the limit of parts one pwritev takes, with
// empty parts among them and with parts far longer than one write call takes; the memory backend
// joins them the same way.
TEST_F(FileBackendTest, VectoredWriteLandsAsTheJoinedParts) {
  FileBackend file(path_);
  ASSERT_TRUE(open_backend(file));
  MemoryBackend memory;
  ASSERT_TRUE(open_backend(memory));
  std::vector<std::vector<uint8_t>> parts;
  for (size_t i = 0; i < 2500; ++i) parts.push_back(std::vector<uint8_t>(i % 7, uint8_t(i)));
  for (size_t length : {size_t{100000}, size_t{4096}, size_t{12289}, size_t{65536}, size_t{1}}) {
    parts.push_back(std::vector<uint8_t>(length, uint8_t(length * 31 + 7)));
    parts.back().front() ^= 0x5a;  // a shifted chunk would show at the edges
  }
  std::vector<std::span<const uint8_t>> views(parts.begin(), parts.end());
  std::vector<uint8_t> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  for (StorageBackend* b :
       {static_cast<StorageBackend*>(&file), static_cast<StorageBackend*>(&memory)}) {
    ASSERT_TRUE(b->write_vectored(3, views));
    EXPECT_EQ(*b->len(), 3 + joined.size());
    EXPECT_EQ(*b->read(3, joined.size()), joined);
    EXPECT_EQ(*b->read(0, 3), (std::vector<uint8_t>{0, 0, 0}));
  }
}

// Whether the file system reports an extent of the file as reserved but never written; none
// when it does not report extents.
std::optional<bool> has_unwritten_extent(int fd) {
  constexpr uint32_t MAX_EXTENTS = 64;
  std::vector<uint8_t> buffer(sizeof(fiemap) + MAX_EXTENTS * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = MAX_EXTENTS;
  if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return std::nullopt;
  for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN) return true;
  }
  return false;
}

// Growth reserves the blocks of the new bytes: the file holds no hole that a later write would
// need new space for; and once the grown range is filled (what the page store asks for the part
// its pages left free), no blocks whose first write would make a commit convert them.
TEST_F(FileBackendTest, GrowthReservesItsSpace) {
  FileBackend b(path_);
  ASSERT_TRUE(open_backend(b));
  std::vector<uint8_t> data = {7, 7};
  ASSERT_TRUE(b.write(0, data));
  constexpr uint64_t LEN = 1 << 20;
  const uint64_t before = *b.len();
  ASSERT_TRUE(b.grow(LEN));
  EXPECT_EQ(*b.len(), LEN);
  struct stat st;
  ASSERT_EQ(fstat(b.fd(), &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, LEN);
  b.fill_grown(before, LEN - before);
  EXPECT_NE(has_unwritten_extent(b.fd()), std::optional<bool>(true));
  EXPECT_EQ(*b.read(0, 3), (std::vector<uint8_t>{7, 7, 0}));
  EXPECT_EQ(*b.read(LEN - 2, 2), (std::vector<uint8_t>{0, 0}));
  // A length not above the current one changes nothing.
  ASSERT_TRUE(b.grow(10));
  EXPECT_EQ(*b.len(), LEN);
  EXPECT_FALSE(b.grow(~uint64_t{0}));
  EXPECT_EQ(*b.len(), LEN);
}

TEST_F(FileBackendTest, PageStoreOverARealFile) {
  {
    auto pm = PageManager::open(std::make_unique<FileBackend>(path_));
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
                              TransactionId(1), false));
  }
  EXPECT_EQ(std::filesystem::file_size(path_), 1589248u);
  PageStoreOpenInfo info;
  auto pm = PageManager::open(std::make_unique<FileBackend>(path_), {}, &info);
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
