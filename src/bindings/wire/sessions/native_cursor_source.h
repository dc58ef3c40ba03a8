// The source of a cursor that a find answered without the GIL leaves open: what the cursor
// registry (cursor_table.h) keeps in place of a Python iterator for it, so that its getMores are
// answered without the GIL too (registries.h: open_native_cursor, get_more_natively).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "engine/error/error.h"
#include "engine/planner/find.h"

namespace nimbat::py::cursors {

// The engine's find cursor, parked between batches, what the find's limit still lets out, and
// what was pulled but not handed out. It holds nothing of Python, so any thread pulls it (under
// its entry's claim) and any thread may destroy an entry that has one.
struct NativeCursorSource {
  std::optional<engine::FindCursor> cursor;  // none once it has ended
  uint64_t remaining = UINT64_MAX;           // documents the limit still lets out
  std::deque<engine::Bytes> held;            // handed out first, in order
  // A failure a getMore without the GIL met and left to the dispatcher to answer: the next pull
  // reports it before reading anything. The engine's cursor goes on past a failure, so reading
  // again would not meet it (a plan killed by a dropped index would read on in another one).
  std::optional<engine::EngineError> failure;
};

}  // namespace nimbat::py::cursors
