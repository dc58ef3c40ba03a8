/*
 * Runs each body on a pthread whose stack is one slot of a mapped slab, and recycles the slot
 * afterwards. start() claims a slot, run() puts it on ended_ from the thread itself, and reap() or
 * join_all() joins that thread before give_back() frees the slot for the next start(). mutex_
 * guards the slabs, the lists and the counters, but is not held across a pthread_join. trim_due()
 * and trim() then bound what the free slots keep mapped or resident.
 */
#include "bindings/wire/server/connection_threads.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace nimbat::py {
namespace {

// Stacks in one slab: enough that a burst of thousands of connections maps (and later unmaps) a
// few hundred slabs, not thousands of stacks, and few enough that a slab holding one live thread
// keeps little reserved besides it; fewer when stacks are so large that a slab would pass
// MAX_SLAB_BYTES of address space.
constexpr size_t STACKS_PER_SLAB = 16;
constexpr size_t MAX_SLAB_BYTES = size_t{256} << 20;

size_t page_bytes() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// Works for units that are not powers of two as well: 10000 bytes in 4096-byte pages give 14095 /
// 4096 = 3 pages, 12288 bytes.
size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// What glibc gives a thread made without attributes.
size_t default_stack_bytes() {
  pthread_attr_t attr;
  size_t bytes = 0;
  if (::pthread_getattr_default_np(&attr) == 0) {
    (void)::pthread_attr_getstacksize(&attr, &bytes);
    ::pthread_attr_destroy(&attr);
  }
  return bytes > 0 ? bytes : size_t{8} << 20;
}

}  // namespace

// Members are initialised in declaration order, so the slab's count can use the two sizes before
// it. With 4 KiB pages, 8 MiB stacks would fit 31 times and are held to 16, 64 MiB stacks fit 3
// times, and larger ones than a slab allows still get one.
ConnectionThreads::ConnectionThreads(size_t stack_bytes)
    : stack_bytes_(round_up(std::max<size_t>(stack_bytes > 0 ? stack_bytes : default_stack_bytes(),
                                             PTHREAD_STACK_MIN),
                            page_bytes())),
      guard_bytes_(page_bytes()),
      stacks_per_slab_(
          std::clamp<size_t>(MAX_SLAB_BYTES / (stack_bytes_ + guard_bytes_), 1, STACKS_PER_SLAB)) {
  ended_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ConnectionThreads::~ConnectionThreads() {
  join_all();
  for (const auto& slab : slabs_) ::munmap(slab->base, slab->bytes);
  ::close(ended_fd_);
}

Result<ConnectionThreads::Slot*, std::string> ConnectionThreads::take_stack() {
  for (const auto& slab : slabs_) {
    if (slab->free == 0) continue;
    for (size_t i = 0; i < stacks_per_slab_; ++i) {
      Slot& slot = slab->slots[i];
      if (slot.running) continue;
      --slab->free;
      if (slot.touched) --touched_free_;
      return &slot;
    }
  }
  auto slab = std::make_unique<Slab>();
  slab->bytes = stacks_per_slab_ * (guard_bytes_ + stack_bytes_);
  void* base = ::mmap(nullptr, slab->bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return fail(std::string("no stack: ") + std::strerror(errno));
  slab->base = static_cast<char*>(base);
  slab->slots = std::make_unique<Slot[]>(stacks_per_slab_);
  slab->free = stacks_per_slab_;
  for (size_t i = 0; i < stacks_per_slab_; ++i) {
    // Stacks grow downwards, so the guard takes the low end of each share: with 4 KiB pages and 8
    // MiB stacks, slot 1 has its guard at 8 MiB + 4 KiB and its stack one page higher.
    char* guard = slab->base + i * (guard_bytes_ + stack_bytes_);
    if (::mprotect(guard, guard_bytes_, PROT_NONE) != 0) {
      // Copied before munmap, which may change errno. The slab is not in slabs_ yet, so it has to
      // be unmapped here.
      const std::string error = std::strerror(errno);
      ::munmap(slab->base, slab->bytes);
      return fail("no stack guard: " + error);
    }
    Slot& slot = slab->slots[i];
    slot.pool = this;
    slot.slab = slab.get();
    slot.stack = guard + guard_bytes_;
  }
  --slab->free;
  Slot* slot = &slab->slots[0];
  slabs_.push_back(std::move(slab));
  return slot;
}

Status<std::string> ConnectionThreads::start(std::function<void()> body) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto taken = take_stack();
  if (!taken) return fail(std::move(taken.error()));
  Slot& slot = **taken;
  // Set before the lock is dropped, so the slot counts as taken while the thread is being made;
  // the body must also be in place by then, since the thread may run at once.
  slot.running = true;
  slot.touched = true;
  slot.body = std::move(body);
  ++threads_;
  lock.unlock();

  pthread_attr_t attr;
  int error = ::pthread_attr_init(&attr);
  if (error == 0) {
    error = ::pthread_attr_setstack(&attr, slot.stack, stack_bytes_);
    if (error == 0) error = ::pthread_create(&slot.thread, &attr, &ConnectionThreads::run, &slot);
    ::pthread_attr_destroy(&attr);
  }
  if (error == 0) return {};
  lock.lock();
  slot.body = nullptr;
  --threads_;
  give_back(slot);
  return fail(std::string("no thread: ") + std::strerror(error));
}

void* ConnectionThreads::run(void* arg) {
  Slot& slot = *static_cast<Slot*>(arg);
  slot.body();
  slot.body = nullptr;  // what the work held goes on its own thread
  ConnectionThreads& pool = *slot.pool;
  std::lock_guard<std::mutex> lock(pool.mutex_);
  // The thread still stands on this stack, so running stays true until it is joined; clearing it
  // here could hand a live stack to the next start().
  pool.ended_.push_back(&slot);
  // One signal covers the whole list: reap() drains the counter and empties the list under this
  // same mutex, so the next thread to end finds it empty and signals again.
  if (pool.ended_.size() == 1) {
    const uint64_t one = 1;
    // The counter only grows: a failed write finds it readable already.
    (void)!::write(pool.ended_fd_, &one, sizeof one);
  }
  return nullptr;
}

void ConnectionThreads::give_back(Slot& slot) {
  slot.running = false;
  ++slot.slab->free;
  ++touched_free_;
  last_given_back_ = Clock::now();
}

void ConnectionThreads::join(const std::vector<Slot*>& slots) {
  for (Slot* slot : slots) ::pthread_join(slot->thread, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot* slot : slots) give_back(*slot);
  threads_ -= slots.size();
}

void ConnectionThreads::reap() {
  std::vector<Slot*> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_.empty()) return;
    uint64_t count = 0;
    (void)!::read(ended_fd_, &count, sizeof count);
    ended.swap(ended_);
  }
  join(ended);
}

void ConnectionThreads::join_all() {
  // A second caller waits here and then finds the slots given back, instead of joining the same
  // threads twice.
  std::lock_guard<std::mutex> joining(join_mutex_);
  std::vector<Slot*> running;
  {
    // Only the snapshot is taken under mutex_: a running thread still needs it at the end of
    // run(), so joining while holding it would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& slab : slabs_) {
      for (size_t i = 0; i < stacks_per_slab_; ++i) {
        if (slab->slots[i].running) running.push_back(&slab->slots[i]);
      }
    }
  }
  // Each thread records that it ended on its way out; none is left to reap once all are joined.
  for (Slot* slot : running) ::pthread_join(slot->thread, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot* slot : running) give_back(*slot);
  threads_ -= running.size();
  // These entries name threads joined above; if they stayed, a later reap() would join them again.
  ended_.clear();
  uint64_t count = 0;
  (void)!::read(ended_fd_, &count, sizeof count);
}

ConnectionThreads::Clock::time_point ConnectionThreads::trim_due() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t free_slabs = static_cast<size_t>(std::ranges::count_if(
      slabs_, [&](const auto& slab) { return slab->free == stacks_per_slab_; }));
  if (free_slabs <= KEPT_FREE_SLABS && touched_free_ <= RESIDENT_FREE_STACKS) {
    work_since_ = Clock::time_point::max();
    return Clock::time_point::max();
  }
  // The first sighting is kept across calls, so steady churn cannot postpone trimming for ever:
  // work seen at 0 s with the last stack back at 9.5 s is due at 10 s, not 10.5 s.
  if (work_since_ == Clock::time_point::max()) work_since_ = Clock::now();
  return std::min(last_given_back_ + TRIM_DELAY, work_since_ + LONGEST_TRIM_WAIT);
}

void ConnectionThreads::trim() {
  std::lock_guard<std::mutex> lock(mutex_);
  work_since_ = Clock::time_point::max();
  // The newest free slabs go: new stacks are taken from the oldest slabs first.
  size_t kept = 0;
  std::erase_if(slabs_, [&](const std::unique_ptr<Slab>& slab) {
    // kept++ is reached only for wholly free slabs: of five such slabs the first two stay and
    // three go, their touched slots leaving the count too.
    if (slab->free != stacks_per_slab_ || kept++ < KEPT_FREE_SLABS) return false;
    for (size_t i = 0; i < stacks_per_slab_; ++i) {
      if (slab->slots[i].touched) --touched_free_;
    }
    ::munmap(slab->base, slab->bytes);
    return true;
  });
  if (touched_free_ <= RESIDENT_FREE_STACKS) return;
  for (const auto& slab : slabs_) {
    // A run of neighbouring free touched stacks is given back in one call, the guard pages
    // between them with it (they hold no pages).
    for (size_t i = 0; i < stacks_per_slab_;) {
      const Slot& first = slab->slots[i];
      if (first.running || !first.touched) {
        ++i;
        continue;
      }
      // With slots 3 to 6 free and touched, end stops at 7, one call spans slot 3's stack to the
      // top of slot 6's, and the count drops by 4.
      size_t end = i;
      while (end < stacks_per_slab_ && !slab->slots[end].running && slab->slots[end].touched) {
        slab->slots[end++].touched = false;
      }
      const char* last_top = slab->slots[end - 1].stack + stack_bytes_;
      (void)::madvise(first.stack, static_cast<size_t>(last_top - first.stack), MADV_DONTNEED);
      touched_free_ -= end - i;
      i = end;
    }
  }
}

ConnectionThreads::Counts ConnectionThreads::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts counts;
  counts.slabs = slabs_.size();
  for (const auto& slab : slabs_) counts.free_stacks += slab->free;
  counts.touched_free_stacks = touched_free_;
  counts.threads = threads_;
  return counts;
}

}  // namespace nimbat::py
