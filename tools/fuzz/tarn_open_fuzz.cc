// Fuzz target for opening a damaged database file: a small real database (crashed while open, or
// cleanly closed) with bytes changed where they matter (the header, the region allocator headers,
// the pages in use). Opening it must succeed or fail with an error, never crash; an opened file
// must be readable, checkable, writable and closable, each step either working or failing cleanly.
//
// Input: a mode byte (bit 0: closed rather than crashed; bit 1: recompute the commit slots'
// checksums after patching, so that hostile slot contents are trusted), a patch count, then per
// patch an area selector, an offset within the area and the new byte.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "crash/workload.h"
#include "kvstore/db.h"
#include "kvstore/tarn.h"
#include "kvstore/transactions.h"
#include "kvstore/tree_store/page_store/backend.h"
#include "kvstore/tree_store/page_store/xxh3.h"
#include "kvstore/verify.h"
#include "tarn_fuzz_input.h"

namespace {

using namespace nimbat;
using namespace nimbat::tarn;

// A file in memory that cannot grow past a small limit, as a full disk would refuse.
class BoundedBackend final : public StorageBackend {
 public:
  static constexpr uint64_t MAX_LEN = 64 << 20;
  explicit BoundedBackend(std::shared_ptr<MemoryFile> file) : inner_(std::move(file)) {}
  std::string debug_string() const override { return "BoundedBackend"; }
  Result<bool, IoError> open() override { return inner_.open(); }
  Result<bool, IoError> lock() override { return inner_.lock(); }
  Status<IoError> sync_directory() override { return inner_.sync_directory(); }
  Result<uint64_t, IoError> len() const override { return inner_.len(); }
  Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const override {
    if (length > MAX_LEN) return fail(IoError::from_errno(EINVAL));
    return inner_.read(offset, length);
  }
  Status<IoError> set_len(uint64_t length) override {
    if (length > MAX_LEN) return fail(IoError::from_errno(EFBIG));
    return inner_.set_len(length);
  }
  Status<IoError> grow(uint64_t length) override {
    if (length > MAX_LEN) return fail(IoError::from_errno(ENOSPC));
    return inner_.grow(length);
  }
  Status<IoError> sync_data() override { return inner_.sync_data(); }
  Status<IoError> write(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (offset + bytes.size() > MAX_LEN) return fail(IoError::from_errno(EFBIG));
    return inner_.write(offset, bytes);
  }

 private:
  MemoryBackend inner_;
};

// Small caches, and regions of 256 pages: opens stay fast, and the templates span several regions.
constexpr PageManagerOptions SMALL_FILE{4 << 20, 4 << 20, 256};

struct Area {
  uint64_t offset;
  uint64_t len;
};

struct Template {
  std::vector<uint8_t> bytes;
  std::vector<Area> areas;  // where patches land
};

Template make_template(bool closed) {
  auto file = std::make_shared<MemoryFile>();
  Template t;
  {
    auto db = open_database_with_backend(std::make_unique<MemoryBackend>(file), SMALL_FILE);
    if (!db) std::abort();
    for (uint64_t seq = 0; seq < 12; ++seq) {
      if (!crash::run_transaction(**db, crash::transaction_ops(3, seq)).empty()) std::abort();
    }
    // The pages the last commit uses: every tree page a patch could damage.
    const std::shared_ptr<PageManager>& mem = (*db)->core()->mem;
    t.areas.push_back({0, 320});
    DatabaseLayout layout = mem->layout();
    for (uint32_t region = 0; region < layout.num_regions(); ++region) {
      // The region's allocator header, then every page in use.
      RegionLayout r = layout.region_layout(region);
      t.areas.push_back({layout.region_base_offset(region), r.data_section_offset()});
      BuddyAllocator allocator =
          *BuddyAllocator::from_bytes(mem->serialize_region_allocator(region));
      for (uint8_t order = 0; order <= allocator.max_order(); ++order) {
        for (uint32_t block = 0; (uint64_t{block} + 1) << order <= allocator.len(); ++block) {
          if (!allocator.is_allocated(block, order)) continue;
          uint64_t len = std::min<uint64_t>(uint64_t{4096} << order, 65536);
          t.areas.push_back({mem->page_offset(PageNumber(region, block, order)), len});
        }
      }
    }
    if (!closed) t.bytes = file->snapshot();
  }
  if (closed) t.bytes = file->snapshot();
  return t;
}

const Template& crashed_template() {
  static const Template t = make_template(false);
  return t;
}
const Template& closed_template() {
  static const Template t = make_template(true);
  return t;
}

void fix_slot_checksums(std::vector<uint8_t>& bytes) {
  for (size_t slot : {size_t{64}, size_t{192}}) {
    xxh3_128(std::span<const uint8_t>(bytes.data() + slot, 112))
        .to_le_bytes(bytes.data() + slot + 112);
  }
}

// Reads every table, at most a bounded number of entries.
void read_everything(Database& db) {
  auto txn = db.begin_read();
  if (!txn) return;
  auto names = txn->list_tables();
  if (!names) return;
  size_t budget = 20000;
  for (const std::string& name : *names) {
    auto table = txn->open_table(name);
    if (!table) continue;
    (void)table->get(crash::as_bytes("key-1"));
    for (auto dir : {Direction::Forward, Direction::Reverse}) {
      auto range = table->iter(dir);
      if (!range) continue;
      while (budget > 0) {
        --budget;
        auto entry = range->next();
        if (!entry || !*entry) break;
      }
    }
  }
}

void exercise(const std::shared_ptr<MemoryFile>& file) {
  auto db = open_database_with_backend(std::make_unique<BoundedBackend>(file), SMALL_FILE);
  if (!db) return;
  read_everything(**db);
  (void)verify_database(**db);
  (void)crash::run_transaction(**db, crash::transaction_ops(5, 0));
  read_everything(**db);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  crashed_template();
  closed_template();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  uint8_t mode = in.u8();
  const Template& t = (mode & 1) ? closed_template() : crashed_template();
  std::vector<uint8_t> bytes = t.bytes;
  for (uint8_t patches = in.u8() % 24; patches > 0; --patches) {
    const Area& area = t.areas[in.u16() % t.areas.size()];
    uint64_t offset = area.offset + in.u16() % area.len;
    uint8_t value = in.u8();
    if (offset < bytes.size()) bytes[offset] = value;
  }
  if (mode & 2) fix_slot_checksums(bytes);

  auto file = std::make_shared<MemoryFile>();
  file->replace(std::move(bytes));
  exercise(file);
  // Whatever the first session left (a repaired file, a clean close, or untouched) opens again.
  exercise(file);
  return 0;
}
