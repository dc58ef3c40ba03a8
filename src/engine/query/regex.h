// Regular expressions for the query language ($regex) and the schema validator ("pattern").
//
// Patterns run on RE2 (linear time, no catastrophic backtracking) whenever RE2 can express them;
// patterns that need Perl-only features (look-around, back-references, the x flag) fall back to
// PCRE2 with match and depth limits, so a hostile pattern costs bounded time. The flags are the
// BSON regex options: i (case-insensitive), m (^ and $ at line breaks), s (. matches newlines),
// x (extended: white space and # comments ignored); other letters are ignored.
//
// Compiled patterns are shared through a process-wide, bounded LRU cache keyed by pattern and
// flags; a compiled pattern is immutable and safe to use from any number of threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace nimbat::engine {

class CompiledRegex {
 public:
  // The compiled form of `pattern` with `options`, from the cache or compiled now. On failure the
  // text is the regex engine's description of the problem (no pattern included).
  static Result<std::shared_ptr<const CompiledRegex>, std::string> get(std::string_view pattern,
                                                                       std::string_view options);

  // Whether the pattern matches anywhere in `text` (an unanchored search). Fails only when the
  // fallback engine gives up on its backtracking limits.
  Result<bool, std::string> search(std::string_view text) const;

  // One match: byte offsets into the searched text of the whole match and of each capture group
  // in group order (nullopt for a group that took no part in the match).
  struct Match {
    size_t begin = 0;
    size_t end = 0;
    std::vector<std::optional<std::pair<size_t, size_t>>> groups;
  };

  // The leftmost match that starts at byte `start` or later; the text before `start` still counts
  // as context (for ^, \b and look-behind). `start` must lie on a character boundary. Fails as
  // search() does.
  Result<std::optional<Match>, std::string> find(std::string_view text, size_t start) const;

  // Whether the pattern runs on the linear-time engine (false: on the backtracking fallback).
  bool linear_time() const;

  // The number of capture groups of the pattern.
  size_t capture_count() const;

  ~CompiledRegex();
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  struct Impl;

 private:
  explicit CompiledRegex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The number of compiled patterns the cache keeps.
inline constexpr size_t REGEX_CACHE_CAPACITY = 512;

}  // namespace nimbat::engine
