// The source of a cursor that a find or an aggregate answered without the GIL leaves open: what
// the cursor registry (cursor_table.h) keeps in place of a Python iterator for it, so that its
// getMores are answered without the GIL too (registries.h: open_native_cursor, get_more_natively).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "bindings/wire/sessions/raw_projection.h"
#include "engine/error/error.h"
#include "engine/expr/doc_stream.h"
#include "engine/planner/find.h"

namespace nimbat::py::cursors {

// What a cursor hands out next: the documents pulled but not handed out (`held`, first), then
// the engine's find cursor, parked between batches, or the stream of an aggregate's stages over
// one. It holds nothing of Python, so any thread pulls it (under its entry's claim) and any
// thread may destroy an entry that has one.
struct NativeCursorSource {
  std::optional<engine::FindCursor> cursor;  // a find's; none once it has ended
  uint64_t remaining = UINT64_MAX;           // documents the find's limit still lets out
  // What the find's projection leaves of each document the cursor reads (none: all of it).
  std::shared_ptr<const RawProjection> projection;
  std::deque<engine::Bytes> held;  // handed out first, in order (projected already)
  // A failure a getMore without the GIL met and left to the dispatcher to answer: the next pull
  // reports it before reading anything. The engine's cursor goes on past a failure, so reading
  // again would not meet it (a plan killed by a dropped index would read on in another one).
  std::optional<engine::EngineError> failure;

  // An aggregate's: what its stages read through (declared first, so that it outlives the
  // stream), the stream itself (none once it has ended), and what parks the find cursor under
  // it between batches.
  std::shared_ptr<void> keep;
  engine::DocumentStreamPtr stream;
  std::function<void()> park;
};

}  // namespace nimbat::py::cursors
