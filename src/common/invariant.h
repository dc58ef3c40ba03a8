// Broken invariants of our own code: the one way the system stops itself.
//
// Only a fault in this program reaches these (a page number no allocator hands out, a lock
// released twice). Bytes from a file, a socket or a caller never do: those are errors returned
// as values. The message names the invariant in our own words and where it broke.
#pragma once

#include <source_location>
#include <string_view>

namespace nimbat {

[[noreturn]] void invariant_failed(std::string_view what,
                                   std::source_location where = std::source_location::current());

}  // namespace nimbat

// Stops the process when `cond` is false. `what` says which invariant broke.
#define NB_INVARIANT(cond, what)        \
  do {                                  \
    if (!(cond)) [[unlikely]]           \
      ::nimbat::invariant_failed(what); \
  } while (0)
