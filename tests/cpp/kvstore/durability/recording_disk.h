// A simulated disk for power-loss tests: a storage backend that records every write, resize and
// sync, and the file images a power cut at any moment could leave behind.
//
// Model of the device: a sync_data makes everything issued before it began durable once it
// returns; what is issued while it runs waits for the next one. Until then an issued write may or
// may not have reached the medium, independently of the others, and a write that did may be
// torn: any subset of its 512-byte sectors landed. An unsynced resize (a cut or a growth) may be
// lost too; a lost size change cuts whatever was written past the old end.
//
// A disk can be made slow to sync (hold_syncs): each sync then lasts until another write arrives
// (or a while passes), so that writers of other threads write while it runs, as they do beside a
// real device's sync.
//
// Besides the I/O, a test writes markers into the same log: a label for the step that follows,
// and the begin and acknowledgement of each commit (by model index), so that every crash point
// knows which commits had been acknowledged and which one was in flight.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kvstore/tree_store/page_store/backend.h"

namespace nimbat::tarn::testing {

struct DiskEvent {
  // A sync is logged twice: SyncBegin when it is called, Sync when it returns.
  enum class Kind : uint8_t { Write, SetLen, SyncBegin, Sync, Label, Begin, Ack };
  Kind kind;
  uint64_t offset = 0;  // Write
  std::vector<uint8_t> bytes;
  uint64_t length = 0;  // SetLen
  std::string label;    // Label
  size_t model = 0;     // Begin, Ack (for concurrent writers: a transaction id)
};

// The disk: its current bytes (what reads see) and the log of everything done to it.
class RecordingDisk {
 public:
  explicit RecordingDisk(std::vector<uint8_t> initial = {}) : current_(std::move(initial)) {
    durable_start_ = current_;
  }

  void label(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back({DiskEvent::Kind::Label, 0, {}, 0, std::move(text), 0});
  }
  void begin(size_t model) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back({DiskEvent::Kind::Begin, 0, {}, 0, {}, model});
  }
  void ack(size_t model) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back({DiskEvent::Kind::Ack, 0, {}, 0, {}, model});
  }
  // The power goes: every later call fails, so nothing more reaches the disk (a database still
  // open then cannot close cleanly).
  void power_off() {
    std::lock_guard<std::mutex> lock(mutex_);
    powered_ = false;
  }
  // Everything issued so far reaches the medium (the state a later session finds when the
  // power cut happened to lose nothing), and the power comes back.
  void settle_and_power_on() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back({DiskEvent::Kind::SyncBegin, 0, {}, 0, {}, 0});
    log_.push_back({DiskEvent::Kind::Sync, 0, {}, 0, {}, 0});
    powered_ = true;
  }
  // While on, each sync lasts until another write arrives, or `at_most` passes.
  void hold_syncs(bool on, std::chrono::milliseconds at_most = std::chrono::milliseconds(50)) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_syncs_ = on;
    hold_at_most_ = at_most;
  }

  std::vector<DiskEvent> log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  std::vector<uint8_t> initial() const { return durable_start_; }
  std::vector<uint8_t> current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

  // ---- The backend side.
  bool powered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return powered_;
  }
  uint64_t len() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_.size();
  }
  bool read(uint64_t offset, std::span<uint8_t> out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offset + out.size() > current_.size()) return false;
    std::copy_n(current_.begin() + offset, out.size(), out.begin());
    return true;
  }
  void write(uint64_t offset, std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_.size() < offset + bytes.size()) current_.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), current_.begin() + offset);
    log_.push_back({DiskEvent::Kind::Write, offset, {bytes.begin(), bytes.end()}, 0, {}, 0});
    ++writes_;
    wrote_.notify_all();
  }
  void set_len(uint64_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_.resize(length);
    log_.push_back({DiskEvent::Kind::SetLen, 0, {}, length, {}, 0});
  }
  void sync() {
    std::unique_lock<std::mutex> lock(mutex_);
    log_.push_back({DiskEvent::Kind::SyncBegin, 0, {}, 0, {}, 0});
    if (hold_syncs_) {
      const uint64_t seen = writes_;
      wrote_.wait_for(lock, hold_at_most_, [&] { return writes_ != seen; });
    }
    log_.push_back({DiskEvent::Kind::Sync, 0, {}, 0, {}, 0});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint8_t> current_;               // guarded by mutex_
  std::vector<uint8_t> durable_start_;         // the image the log starts from
  std::vector<DiskEvent> log_;                 // guarded by mutex_
  bool powered_ = true;                        // guarded by mutex_
  bool hold_syncs_ = false;                    // guarded by mutex_
  std::chrono::milliseconds hold_at_most_{0};  // guarded by mutex_
  uint64_t writes_ = 0;                        // guarded by mutex_
  std::condition_variable wrote_;
};

class RecordingBackend final : public StorageBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<RecordingDisk> disk) : disk_(std::move(disk)) {}

  std::string debug_string() const override { return "RecordingBackend"; }
  // The disk is the file: it exists once anything was written to it, and nobody else opens it.
  Result<bool, IoError> open() override {
    if (!disk_->powered()) return fail(IoError::from_errno(EIO));
    return disk_->len() == 0;
  }
  Result<bool, IoError> lock() override { return true; }
  Status<IoError> sync_directory() override { return {}; }
  Result<uint64_t, IoError> len() const override {
    if (!disk_->powered()) return fail(IoError::from_errno(EIO));
    return disk_->len();
  }
  Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const override {
    if (!disk_->powered()) return fail(IoError::from_errno(EIO));
    std::vector<uint8_t> out(length);
    if (!disk_->read(offset, out)) return fail(IoError::unexpected_eof());
    return out;
  }
  Status<IoError> set_len(uint64_t length) override {
    if (!disk_->powered()) return fail(IoError::from_errno(EIO));
    disk_->set_len(length);
    return {};
  }
  Status<IoError> grow(uint64_t length) override {
    if (!disk_->powered()) return fail(IoError::from_errno(EIO));
    if (length > disk_->len()) disk_->set_len(length);
    return {};
  }
  Status<IoError> sync_data() override {
    if (!disk_->powered()) return fail(IoError::from_errno(EIO));
    disk_->sync();
    return {};
  }
  Status<IoError> write(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (!disk_->powered()) return fail(IoError::from_errno(EIO));
    if (!bytes.empty()) disk_->write(offset, bytes);
    return {};
  }

 private:
  std::shared_ptr<RecordingDisk> disk_;
};

// One moment at which the power may be cut: just before a durable sync returned (or at the end
// of the log), with what was durable then and what had been issued since.
struct CrashPoint {
  std::string label;               // the step the test was in
  size_t acknowledged = 0;         // the highest model index acknowledged so far
  bool in_flight = false;          // a commit with model index acknowledged + 1 had begun
  std::vector<uint8_t> durable;    // the image as of the last durable sync
  std::vector<DiskEvent> pending;  // writes and resizes issued since (in order)
  size_t sync_index = 0;           // how many durable syncs preceded
  // How many of `pending` were issued while the sync that ends here ran (so it does not cover
  // them).
  size_t issued_during_sync = 0;
};

inline std::vector<CrashPoint> crash_points(const RecordingDisk& disk) {
  std::vector<CrashPoint> points;
  std::vector<DiskEvent> log = disk.log();
  std::vector<uint8_t> durable = disk.initial();
  std::vector<DiskEvent> pending;
  size_t covered = 0;  // how many of `pending` the running sync covers
  std::string label;
  size_t acknowledged = 0;
  bool in_flight = false;
  size_t syncs = 0;
  auto apply = [](std::vector<uint8_t>& image, const DiskEvent& e) {
    if (e.kind == DiskEvent::Kind::SetLen) {
      image.resize(e.length);
    } else {
      if (image.size() < e.offset + e.bytes.size()) image.resize(e.offset + e.bytes.size());
      std::copy(e.bytes.begin(), e.bytes.end(), image.begin() + e.offset);
    }
  };
  for (size_t i = 0; i <= log.size(); ++i) {
    bool end = i == log.size();
    if (end || log[i].kind == DiskEvent::Kind::Sync) {
      if (!pending.empty() || end) {
        points.push_back(
            {label, acknowledged, in_flight, durable, pending, syncs, pending.size() - covered});
      }
      if (end) break;
      for (size_t k = 0; k < covered; ++k) apply(durable, pending[k]);
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(covered));
      covered = 0;
      ++syncs;
      continue;
    }
    const DiskEvent& e = log[i];
    switch (e.kind) {
      case DiskEvent::Kind::Write:
      case DiskEvent::Kind::SetLen:
        pending.push_back(e);
        break;
      case DiskEvent::Kind::SyncBegin:
        covered = pending.size();
        break;
      case DiskEvent::Kind::Label:
        label = e.label;
        break;
      case DiskEvent::Kind::Begin:
        in_flight = true;
        break;
      case DiskEvent::Kind::Ack:
        acknowledged = std::max(acknowledged, e.model);
        in_flight = false;
        break;
      case DiskEvent::Kind::Sync:
        break;
    }
  }
  return points;
}

// Which of the pending events reach the medium in one simulated power cut.
struct CutChoice {
  std::string name;
  std::vector<bool> keep;         // per pending event
  std::vector<bool> torn;         // per pending write: only some of its sectors land
  bool lose_size_change = false;  // the file keeps its durable length
};

inline std::vector<uint8_t> image_after_cut(const CrashPoint& point, const CutChoice& cut,
                                            uint64_t seed) {
  constexpr uint64_t SECTOR = 512;
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> image = point.durable;
  for (size_t i = 0; i < point.pending.size(); ++i) {
    if (!cut.keep[i]) continue;
    const DiskEvent& e = point.pending[i];
    if (e.kind == DiskEvent::Kind::SetLen) {
      if (!cut.lose_size_change) image.resize(e.length);
      continue;
    }
    uint64_t end = e.offset + e.bytes.size();
    if (image.size() < end) image.resize(end);
    if (!cut.torn[i]) {
      std::copy(e.bytes.begin(), e.bytes.end(), image.begin() + e.offset);
      continue;
    }
    // A torn write: each sector it covers landed or not.
    for (uint64_t s = e.offset / SECTOR * SECTOR; s < end; s += SECTOR) {
      if (rng() % 2) continue;
      uint64_t from = std::max(s, e.offset);
      uint64_t to = std::min(s + SECTOR, end);
      std::copy(e.bytes.begin() + (from - e.offset), e.bytes.begin() + (to - e.offset),
                image.begin() + from);
    }
  }
  if (cut.lose_size_change && image.size() > point.durable.size()) {
    image.resize(point.durable.size());
  }
  return image;
}

// The cuts tried at every crash point: nothing or everything of what was issued, the header
// alone or everything but the header (the two orders a device may reorder them into), the resize
// lost, and random subsets with torn writes.
inline std::vector<CutChoice> cuts_for(const CrashPoint& point, uint64_t seed, int random_cuts) {
  size_t n = point.pending.size();
  auto is_header = [&](size_t i) {
    return point.pending[i].kind == DiskEvent::Kind::Write && point.pending[i].offset == 0;
  };
  bool has_resize = false;
  bool has_header = false;
  for (size_t i = 0; i < n; ++i) {
    has_resize |= point.pending[i].kind == DiskEvent::Kind::SetLen;
    has_header |= is_header(i);
  }
  std::vector<CutChoice> cuts;
  auto make = [&](std::string name, auto keep_fn) {
    CutChoice c{std::move(name), std::vector<bool>(n), std::vector<bool>(n, false), false};
    for (size_t i = 0; i < n; ++i) c.keep[i] = keep_fn(i);
    return c;
  };
  cuts.push_back(make("nothing issued since the last sync", [](size_t) { return false; }));
  if (n == 0) return cuts;
  cuts.push_back(make("everything issued, unsynced", [](size_t) { return true; }));
  if (has_header) {
    cuts.push_back(make("only the header write", is_header));
    cuts.push_back(make("all but the header write", [&](size_t i) { return !is_header(i); }));
  }
  if (has_resize) {
    CutChoice c = make("everything but the size change", [](size_t) { return true; });
    c.lose_size_change = true;
    cuts.push_back(std::move(c));
  }
  std::mt19937_64 rng(seed);
  for (int r = 0; r < random_cuts; ++r) {
    CutChoice c = make("a random part, some writes torn", [&](size_t) { return rng() % 2 == 0; });
    for (size_t i = 0; i < n; ++i) c.torn[i] = rng() % 4 == 0;
    c.lose_size_change = has_resize && rng() % 3 == 0;
    cuts.push_back(std::move(c));
  }
  return cuts;
}

}  // namespace nimbat::tarn::testing
