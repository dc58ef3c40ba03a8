// Memory for page buffers.
//
// Shared page buffers live in slabs mapped apart from the malloc heap. A page cache churns through
// blocks of one size while a bulk change allocates millions of small objects beside them; when
// both came from the heap, the small objects freed at commit were left as hundreds of thousands
// of fragments between cached pages, and glibc made each of the next large allocations sort up
// to ten thousand of them (milliseconds per malloc for the next operation, whatever it was).
#include <sys/mman.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "kvstore/tree_store/page_store/page_buffer.h"

namespace nimbat::tarn::page_memory {
namespace {

constexpr int MIN_SHIFT = 9;
constexpr int MAX_SHIFT = 16;
constexpr size_t MAX_POOLED_BYTES = size_t{16} << 20;

constexpr size_t POOL_COUNT = MAX_SHIFT - MIN_SHIFT + 1;
constexpr std::align_val_t FRAMED_ALIGN{64};

// ---- Plain blocks: kept on a free list per size, up to MAX_POOLED_BYTES.

struct Pool {
  std::mutex mutex;
  std::vector<uint8_t*> blocks;  // guarded by mutex
};

Pool* pool_for(size_t len) {
  if (len < (size_t{1} << MIN_SHIFT) || len > (size_t{1} << MAX_SHIFT) || (len & (len - 1)) != 0) {
    return nullptr;
  }
  // Never destroyed: buffers may outlive every static object.
  static Pool* all = new Pool[POOL_COUNT];
  return &all[std::countr_zero(len) - MIN_SHIFT];
}

// ---- Framed blocks: carved from slabs of SLAB_BYTES, aligned to their size so that a block
// finds its slab by masking its address. A slab is carved from the front as blocks are first
// needed (untouched memory costs no resident page); freed blocks go on the slab's own list. A
// slab whose every block is free is unmapped once its size class keeps more than
// MAX_SPARE_SLAB_BYTES free.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds take every framed block from the heap, where the sanitizer sees its misuse.
constexpr bool SLABS = false;
#else
constexpr bool SLABS = true;
#endif

// One slab is one huge page where the system offers them: a tree walk lands on a page buffer
// anywhere in the caches, and with small pages nearly every step missed the TLB as well as the
// data caches (bulk loads and point reads ran about a tenth slower). A slab is advised as a huge
// page only once every block of it has been handed out, its small pages all in use: the system
// then joins them in the background. Advised when mapped, each slab's first touch made the
// faulting thread clear a whole huge page at once, which cost a bulk load of fresh pages (a large
// insert_many fills hundreds of slabs) about as much system time again as all its other work.
constexpr size_t SLAB_BYTES = size_t{2} << 20;
constexpr size_t SLAB_HEADER = 64;
// Memory of a closed database's caches that a database opened next takes back without a page
// fault each (the read cache fills again at once); beyond it slabs go back to the system.
constexpr size_t MAX_SPARE_SLAB_BYTES = size_t{256} << 20;

struct FreeBlock {
  FreeBlock* next;
};

struct SlabClass;

struct Slab {
  SlabClass* owner;
  Slab* prev;  // in the owner's list of slabs with a block to give
  Slab* next;
  FreeBlock* free;
  uint32_t carved;  // blocks handed out at least once, from the front
  uint32_t live;    // blocks handed out now
  bool listed;
};
static_assert(sizeof(Slab) <= SLAB_HEADER);
// Blocks stay aligned to a cache line, as the heap's aligned allocation gave them.
static_assert(SharedPageBuffer::FRAME % 64 == 0 && SLAB_HEADER % 64 == 0);

struct SlabClass {
  std::mutex mutex;
  size_t block_bytes = 0;  // frame + length, a multiple of 64; set once
  uint32_t capacity = 0;   // blocks per slab; set once
  Slab* open = nullptr;    // guarded by mutex: slabs with a free or uncarved block
  size_t spare = 0;        // guarded by mutex: free and uncarved blocks of the open slabs

  void link(Slab* s) {
    s->prev = nullptr;
    s->next = open;
    if (open != nullptr) open->prev = s;
    open = s;
    s->listed = true;
  }
  void unlink(Slab* s) {
    if (s->prev != nullptr) s->prev->next = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    if (open == s) open = s->next;
    s->listed = false;
  }
};

// The class of framed blocks of `len` bytes, or null when they come from the heap.
SlabClass* slab_class_for(size_t frame, size_t len) {
  if (!SLABS || frame != SharedPageBuffer::FRAME || pool_for(len) == nullptr) return nullptr;
  static SlabClass* all = [] {
    auto* classes = new SlabClass[POOL_COUNT];
    for (size_t i = 0; i < POOL_COUNT; ++i) {
      classes[i].block_bytes = SharedPageBuffer::FRAME + (size_t{1} << (MIN_SHIFT + i));
      classes[i].capacity =
          static_cast<uint32_t>((SLAB_BYTES - SLAB_HEADER) / classes[i].block_bytes);
    }
    return classes;
  }();
  return &all[std::countr_zero(len) - MIN_SHIFT];
}

// A mapping of SLAB_BYTES aligned to SLAB_BYTES, or null when the system has no memory left.
Slab* map_slab(SlabClass* owner) {
  void* raw =
      ::mmap(nullptr, 2 * SLAB_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + SLAB_BYTES - 1) & ~(SLAB_BYTES - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t tail = aligned + SLAB_BYTES;
  if (start + 2 * SLAB_BYTES > tail)
    ::munmap(reinterpret_cast<void*>(tail), start + 2 * SLAB_BYTES - tail);
  auto* slab =
      new (reinterpret_cast<void*>(aligned)) Slab{owner, nullptr, nullptr, nullptr, 0, 0, false};
  return slab;
}

uint8_t* block_at(const Slab* slab, const SlabClass* c, uint32_t i) {
  return reinterpret_cast<uint8_t*>(const_cast<Slab*>(slab)) + SLAB_HEADER +
         size_t{i} * c->block_bytes;
}

uint8_t* take_block(SlabClass* c) {
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->open == nullptr) {
    Slab* fresh = map_slab(c);
    if (fresh == nullptr) return nullptr;
    c->link(fresh);
    c->spare += c->capacity;
  }
  Slab* s = c->open;
  uint8_t* block;
  if (s->free != nullptr) {
    block = reinterpret_cast<uint8_t*>(s->free);
    s->free = s->free->next;
  } else {
    block = block_at(s, c, s->carved++);
    // Advice only: without huge pages the slab stays on small ones.
    if (s->carved == c->capacity) ::madvise(s, SLAB_BYTES, MADV_HUGEPAGE);
  }
  ++s->live;
  --c->spare;
  if (s->free == nullptr && s->carved == c->capacity) c->unlink(s);
  return block;
}

void give_block(uint8_t* block) {
  auto* s = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(SLAB_BYTES - 1));
  SlabClass* c = s->owner;
  std::lock_guard<std::mutex> lock(c->mutex);
  auto* freed = reinterpret_cast<FreeBlock*>(block);
  freed->next = s->free;
  s->free = freed;
  --s->live;
  ++c->spare;
  if (!s->listed) c->link(s);
  if (s->live == 0 && c->spare * c->block_bytes > MAX_SPARE_SLAB_BYTES) {
    c->unlink(s);
    c->spare -= c->capacity;
    ::munmap(s, SLAB_BYTES);
  }
}

}  // namespace

uint8_t* allocate(size_t len) {
  if (len == 0) return nullptr;
  if (Pool* pool = pool_for(len)) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (!pool->blocks.empty()) {
      uint8_t* block = pool->blocks.back();
      pool->blocks.pop_back();
      return block;
    }
  }
  return new uint8_t[len];
}

void release(uint8_t* block, size_t len) {
  if (block == nullptr) return;
  if (Pool* pool = pool_for(len)) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    if ((pool->blocks.size() + 1) * len <= MAX_POOLED_BYTES) {
      pool->blocks.push_back(block);
      return;
    }
  }
  delete[] block;
}

uint8_t* allocate_framed(size_t frame, size_t len) {
  if (SlabClass* c = slab_class_for(frame, len)) {
    if (uint8_t* block = take_block(c)) return block;
    throw std::bad_alloc();
  }
  return static_cast<uint8_t*>(::operator new(frame + len, FRAMED_ALIGN));
}

void release_framed(uint8_t* block, size_t frame, size_t len) {
  if (slab_class_for(frame, len) != nullptr) {
    give_block(block);
    return;
  }
  // The unsized form: clang offers the sized aligned delete only with -fsized-deallocation.
  ::operator delete(block, FRAMED_ALIGN);
}

}  // namespace nimbat::tarn::page_memory
