/*
 * Reports a broken invariant with its source position on stderr, flushes so the message gets out,
 * then aborts without returning.
 */
#include "common/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace nimbat {

void invariant_failed(std::string_view what, std::source_location where) {
  std::fprintf(stderr, "nimbat: internal error: %.*s (%s:%u)\n", static_cast<int>(what.size()),
               what.data(), where.file_name(), static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace nimbat
