// Opening the page store: creating a new file, or reading and checking an existing header,
// choosing the commit slot after an unclean shutdown, and loading the allocator state.
//
// A new file is written in two steps: first everything with the magic zeroed, synced; then the
// header again with the magic, synced. A file without magic is therefore either not ours or an
// unfinished creation. Only an unfinished creation is created afresh: its header holds no commit
// (it is all zero, or two valid empty slots of id 0), and nothing after the header holds anything
// a creation does not write (every byte there is zero or the byte a new file has). Anything else
// is refused untouched; in particular a zeroed header in front of a database's pages is
// Corrupted, never a reason to start over.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/invariant.h"
#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {

namespace {

StorageError not_a_database() { return StorageError::io(IoError::invalid_data()); }

// The geometry fields of a header read from disk must describe something every later layout
// computation can handle without overflow, and an allocator that fits its region header.
Status<StorageError> check_geometry(const DatabaseHeader& h) {
  auto bad = [](const std::string& what) {
    return fail(StorageError::corrupted("Invalid database header: " + what));
  };
  if (h.page_size != DEFAULT_PAGE_SIZE) return bad("page size " + std::to_string(h.page_size));
  if (h.region_max_data_pages == 0 || !std::has_single_bit(h.region_max_data_pages) ||
      h.region_max_data_pages > (1u << MAX_PAGE_ORDER)) {
    return bad("region size " + std::to_string(h.region_max_data_pages));
  }
  if (h.region_header_pages < compute_region_header_pages(h.page_size, h.region_max_data_pages) ||
      h.region_header_pages > (1u << 24)) {
    return bad("region header pages " + std::to_string(h.region_header_pages));
  }
  if (h.trailing_region_pages > h.region_max_data_pages) return bad("trailing region size");
  if (h.full_region_count == 0 && h.trailing_region_pages == 0) return bad("no regions");
  unsigned __int128 region_len =
      (static_cast<unsigned __int128>(h.region_header_pages) + h.region_max_data_pages) *
      h.page_size;
  unsigned __int128 len =
      h.page_size + region_len * (static_cast<unsigned __int128>(h.full_region_count) + 1);
  if (len > (static_cast<unsigned __int128>(1) << 62)) return bad("file too large");
  return {};
}

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// An unfinished creation: no magic yet, and nothing committed.
bool holds_no_commit(std::span<const uint8_t> header) {
  if (header.size() < DB_HEADER_SIZE) return all_zero(header);
  if (all_zero(header.first(DB_HEADER_SIZE))) return true;
  auto decoded = DatabaseHeader::decode(header);
  if (!decoded) return false;
  const auto& [h, check] = *decoded;
  if (check.primary_corrupted || check.secondary_corrupted) return false;
  for (const CommitSlot& slot : h.slots) {
    if (slot.data_root || slot.system_root || slot.freed_root || slot.transaction_id.value != 0) {
      return false;
    }
  }
  return true;
}

// Whether every byte of the file after its header is zero or what a creation writes there, so
// that the file can only be an unfinished creation (a power loss may have kept any part of the
// creation's first step) and never holds data. `creation` is a new file's image.
Result<bool, StorageError> holds_only_creation_bytes(CachedFile& storage, uint64_t file_len,
                                                     const std::vector<uint8_t>& creation) {
  if (file_len > creation.size()) return false;
  if (file_len <= DB_HEADER_SIZE) return true;
  std::vector<uint8_t> bytes = NB_TRY(storage.read_direct(0, file_len));
  for (uint64_t i = DB_HEADER_SIZE; i < file_len; ++i) {
    if (bytes[i] != 0 && bytes[i] != creation[i]) return false;
  }
  return true;
}

Status<StorageError> create_new_file(CachedFile& storage, uint32_t region_max_data_pages,
                                     PageStoreState& out) {
  RegionTracker tracker(MIN_TRACKED_REGIONS);
  uint64_t tracker_len = tracker.to_bytes().size();
  uint64_t desired =
      (tracker_len + DEFAULT_PAGE_SIZE - 1) / DEFAULT_PAGE_SIZE * DEFAULT_PAGE_SIZE + (1u << 20);
  DatabaseLayout layout =
      DatabaseLayout::calculate(desired, region_max_data_pages, DEFAULT_PAGE_SIZE);
  NB_CHECK(storage.grow(layout.len()));

  Allocators allocators = Allocators::new_for_layout(layout);
  uint8_t order = 0;
  while ((uint64_t{DEFAULT_PAGE_SIZE} << order) < tracker_len) ++order;
  auto index = allocators.region_allocators[0].alloc(order);
  NB_INVARIANT(index, "a new file has no room for its region tracker");
  PageNumber tracker_page(0, *index, order);

  out.header = DatabaseHeader::new_for_layout(layout, tracker_page);
  out.allocators = std::move(allocators);
  return {};
}

}  // namespace

Result<std::vector<uint8_t>, StorageError> PageManager::new_file_image(
    const PageManagerOptions& options) {
  auto file = std::make_shared<MemoryFile>();
  auto made = PageManager::open(std::make_unique<MemoryBackend>(file), options);
  if (!made) {
    const StorageError* storage = made.error().storage();
    NB_INVARIANT(storage != nullptr, "a file in memory failed to open for another reason than I/O");
    return fail(*storage);
  }
  // The image as the creation left it, before a close adds to it.
  (*made)->closed_ = true;
  return file->snapshot();
}

Result<std::shared_ptr<PageManager>, OpenError> PageManager::open(
    std::unique_ptr<StorageBackend> backend, const PageManagerOptions& options,
    PageStoreOpenInfo* info) {
  NB_TRY(open_backend(*backend));
  auto storage =
      std::make_unique<CachedFile>(std::move(backend), DEFAULT_PAGE_SIZE,
                                   options.max_read_cache_bytes, options.max_write_buffer_bytes);
  PageStoreOpenInfo found;
  uint64_t file_len = NB_TRY(storage->raw_file_len());

  bool create = file_len == 0;
  if (!create) {
    if (file_len < MAGICNUMBER.size()) return fail(OpenError(not_a_database()));
    auto head = NB_TRY(storage->read_direct(0, std::min<uint64_t>(file_len, DB_HEADER_SIZE)));
    if (std::memcmp(head.data(), MAGICNUMBER.data(), MAGICNUMBER.size()) != 0) {
      if (!all_zero(std::span<const uint8_t>(head).first(MAGICNUMBER.size())) ||
          !holds_no_commit(head)) {
        return fail(OpenError(not_a_database()));
      }
      std::vector<uint8_t> creation = NB_TRY(new_file_image(options));
      if (!NB_TRY(holds_only_creation_bytes(*storage, file_len, creation))) {
        return fail(OpenError(StorageError::corrupted(
            "Database header is zeroed, but the file holds data after it")));
      }
      create = true;
    }
  }

  if (create) {
    found.created = true;
    // Whatever an unfinished creation left behind goes; the new file starts from zero bytes.
    if (file_len != 0) NB_CHECK(storage->resize(0));
    PageStoreState state;
    NB_CHECK(create_new_file(*storage, options.region_max_data_pages, state));
    auto manager = std::make_shared<PageManager>(std::move(storage), std::move(state), false);
    // Until the second header write is durable the file has no magic.
    auto initialise = [&]() -> Status<StorageError> {
      DatabaseHeader header = manager->header_snapshot();
      {
        WritablePage page = NB_TRY(manager->storage_->write(0, DB_HEADER_SIZE, true));
        auto bytes = header.encode(false);
        std::memcpy(page.memory_mut().data(), bytes.data(), bytes.size());
      }
      NB_CHECK(
          manager->write_region_allocator_headers(header.region_tracker_page, header.layout()));
      NB_CHECK(manager->storage_->flush_and_sync());
      NB_CHECK(manager->write_header(header));
      return manager->storage_->flush_and_sync();
    };
    if (auto r = initialise(); !r) {
      manager->closed_ = true;  // nothing more may be written to a half-created file
      return fail(OpenError(std::move(r).error()));
    }
    if (info) *info = found;
    return manager;
  }

  if (file_len < DB_HEADER_SIZE) {
    return fail(OpenError(StorageError::corrupted("Database header is truncated")));
  }
  auto header_bytes = NB_TRY(storage->read_direct(0, DB_HEADER_SIZE));
  auto decoded = NB_TRY(DatabaseHeader::decode(header_bytes));
  DatabaseHeader header = decoded.first;
  HeaderCheck check = decoded.second;
  NB_CHECK(check_geometry(header));

  uint64_t layout_len = header.layout().len();
  bool needs_recovery = header.recovery_required;
  if (file_len < layout_len) {
    // A power loss after the file grew but before the header describing the growth reached the
    // disk cannot produce this; a crash during growth with the flag set can, and is repaired.
    // The header may describe one growth the file did not keep (the new length and the header
    // reach the disk in one sync, in no set order), and one growth adds less than twice what
    // the file held or two large blocks. A header describing much more has damaged geometry
    // fields, which carry no checksum: reserving what they say could take gigabytes for nothing.
    bool beyond_one_growth = layout_len - file_len > 2 * file_len + MAX_UNSYNCED_GROWTH;
    if (!header.recovery_required || beyond_one_growth) {
      return fail(OpenError(StorageError::corrupted(
          "Database file is " + std::to_string(file_len) + " bytes, shorter than the " +
          std::to_string(layout_len) + " bytes its header describes")));
    }
    NB_CHECK(storage->grow(layout_len));
    file_len = layout_len;
  }
  // A longer file, or a damaged primary slot after what looked like a clean close, is treated
  // like an unclean shutdown: the slot is chosen again and the allocator state rebuilt.
  if (file_len > layout_len || check.primary_corrupted) header.recovery_required = true;

  // A damaged secondary slot means nothing; left as it is, the next header write would give its
  // garbage a valid checksum (or fail to encode it at all). It takes the primary's commit until a
  // commit overwrites it. Runs again after a crash chose the primary slot anew.
  bool slot_corrupted[2];
  slot_corrupted[header.primary_slot] = check.primary_corrupted;
  slot_corrupted[header.primary_slot ^ 1] = check.secondary_corrupted;
  auto replace_damaged_secondary = [&] {
    if (slot_corrupted[header.primary_slot ^ 1]) header.secondary() = header.primary();
  };

  if (header.recovery_required) {
    needs_recovery = true;
    DatabaseLayout layout = DatabaseLayout::recalculate(
        file_len, header.region_header_pages, header.region_max_data_pages, header.page_size);
    if (layout.num_regions() == 0) {
      return fail(OpenError(StorageError::corrupted("Database file holds no complete region")));
    }
    header.set_layout(layout);
    NB_TRY(header.recover_primary_slot(check));
    replace_damaged_secondary();
    // Bytes past the last whole page of the layout belong to no region.
    if (layout.len() != file_len) NB_CHECK(storage->resize(layout.len()));
    {
      WritablePage page = NB_TRY(storage->write(0, DB_HEADER_SIZE, true));
      auto bytes = header.encode(true);
      std::memcpy(page.memory_mut().data(), bytes.data(), bytes.size());
    }
    NB_CHECK(storage->flush_and_sync());
  }

  replace_damaged_secondary();

  uint8_t version = header.primary().version;
  auto loaded = load_allocator_state(header, *storage, version);
  if (!loaded && !loaded.error().is_corrupted()) return fail(OpenError(std::move(loaded).error()));
  // Region headers carry no checksum: damaged ones are replaced like a lost allocator state,
  // from the saved state or by a repair.
  if (!loaded) needs_recovery = true;
  Allocators allocators = loaded ? std::move(*loaded) : Allocators::new_for_layout(header.layout());
  found.needs_recovery = needs_recovery;
  if (info) *info = found;
  return std::make_shared<PageManager>(
      std::move(storage), PageStoreState{header, std::move(allocators)}, needs_recovery);
}

}  // namespace nimbat::tarn
