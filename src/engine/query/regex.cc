/*
 * Turns a pattern and its option letters into a shared compiled regex and runs searches on it. A
 * lookup normalises the flags, builds a cache key and returns a hit at once; on a miss it tries
 * RE2, hands whatever RE2 rejects to PCRE2, and stores the result. The engine picked at compile
 * time is recorded by which pointer in the implementation struct is set, and later matching calls
 * branch on that. The mutex-guarded cache is the one piece of mutable shared state, and it is not
 * locked while a pattern compiles or matches.
 */
#include "engine/query/regex.h"

#include <pcre2.h>
#include <re2/re2.h>

#include <list>
#include <mutex>
#include <new>
#include <unordered_map>

namespace nimbat::engine {

namespace {

constexpr uint32_t PCRE2_MATCH_LIMIT = 1'000'000;
constexpr uint32_t PCRE2_DEPTH_LIMIT = 10'000;

struct Flags {
  bool i = false, m = false, s = false, x = false;

  static Flags parse(std::string_view options) {
    Flags f;
    for (char c : options) {
      switch (c) {
        case 'i':
          f.i = true;
          break;
        case 'm':
          f.m = true;
          break;
        case 's':
          f.s = true;
          break;
        case 'x':
          f.x = true;
          break;
        default:
          break;
      }
    }
    return f;
  }
  // Fixed letter order makes equal option sets yield equal cache keys: "mi", "im" and "iim" each
  // become "im".
  std::string canonical() const {
    std::string out;
    if (i) out += 'i';
    if (m) out += 'm';
    if (s) out += 's';
    if (x) out += 'x';
    return out;
  }
};

struct Pcre2CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct Pcre2MatchContextDeleter {
  void operator()(pcre2_match_context* ctx) const { pcre2_match_context_free(ctx); }
};
struct Pcre2MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

// Exactly one of `re2` and `pcre` is set, and a non-null `re2` is what selects the engine.
// `match_context` accompanies `pcre` and carries its limits.
struct CompiledRegex::Impl {
  std::unique_ptr<RE2> re2;
  std::unique_ptr<pcre2_code, Pcre2CodeDeleter> pcre;
  std::unique_ptr<pcre2_match_context, Pcre2MatchContextDeleter> match_context;
};

namespace {

// Null means that RE2 will not take the pattern, which is not yet an error: the caller then tries
// PCRE2. A malformed pattern fails in both, so the message a user sees is PCRE2's.
std::unique_ptr<RE2> compile_re2(std::string_view pattern, const Flags& flags) {
  if (flags.x) return nullptr;  // RE2 has no extended syntax
  RE2::Options opts;
  // Rejection is an ordinary outcome here, so RE2 must not log it.
  opts.set_log_errors(false);
  opts.set_case_sensitive(!flags.i);
  opts.set_dot_nl(flags.s);
  std::string text;
  // In RE2's default syntax, multi-line mode is switched on inside the pattern: "^b" becomes
  // "(?m)^b" and then matches at offset 2 of "a\nb".
  if (flags.m) text = "(?m)";
  text.append(pattern);
  auto re = std::make_unique<RE2>(text, opts);
  if (!re->ok()) return nullptr;
  return re;
}

Result<std::unique_ptr<CompiledRegex::Impl>, std::string> compile_pcre2(std::string_view pattern,
                                                                        const Flags& flags) {
  // With PCRE2_MATCH_INVALID_UTF, malformed UTF-8 in the searched text does not make the match
  // fail with an error; the pattern itself must still be valid UTF-8.
  uint32_t opts = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (flags.i) opts |= PCRE2_CASELESS;
  if (flags.m) opts |= PCRE2_MULTILINE;
  if (flags.s) opts |= PCRE2_DOTALL;
  if (flags.x) opts |= PCRE2_EXTENDED;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   opts, &error_code, &error_offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(error_code, buf, sizeof buf);
    std::string message = n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n))
                                : std::string("unknown error");
    return fail(message + " at offset " + std::to_string(error_offset));
  }
  auto impl = std::make_unique<CompiledRegex::Impl>();
  impl->pcre.reset(code);
  // The limits live in this context, so each pcre2_match call has to pass it or PCRE2's defaults
  // apply.
  impl->match_context.reset(pcre2_match_context_create(nullptr));
  if (!impl->match_context) throw std::bad_alloc();
  pcre2_set_match_limit(impl->match_context.get(), PCRE2_MATCH_LIMIT);
  pcre2_set_depth_limit(impl->match_context.get(), PCRE2_DEPTH_LIMIT);
  return impl;
}

// A bounded least-recently-used map from (flags, pattern) to compiled patterns.
class RegexCache {
 public:
  std::shared_ptr<const CompiledRegex> find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Splicing relinks the node without moving it, so the iterator held in `index_` stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const std::string& key, std::shared_ptr<const CompiledRegex> value) {
    std::lock_guard lock(mu_);
    // Two threads can miss on the same key and both compile it. The first entry stays and is only
    // marked as recent; the later caller still uses its own copy.
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > REGEX_CACHE_CAPACITY) {
      // The index entry goes first because its key is read from the list node that is about to be
      // popped. Callers still holding the evicted regex keep it alive through their shared_ptr.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const CompiledRegex>>;
  std::mutex mu_;
  std::list<Entry> order_;  // guarded by mu_; most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mu_
};

RegexCache& cache() {
  static RegexCache* instance = new RegexCache();  // never destroyed: used until process exit
  return *instance;
}

}  // namespace

CompiledRegex::CompiledRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
CompiledRegex::~CompiledRegex() = default;

Result<std::shared_ptr<const CompiledRegex>, std::string> CompiledRegex::get(
    std::string_view pattern, std::string_view options) {
  Flags flags = Flags::parse(options);
  std::string key = flags.canonical();
  // Flags are only letters, so the first NUL ends them even if the pattern contains NULs. Without
  // it, flags "i" with pattern "mx" and flags "im" with pattern "x" would share the key "imx".
  key.push_back('\0');
  key.append(pattern);
  if (auto hit = cache().find(key)) return hit;

  std::unique_ptr<Impl> impl;
  if (auto re2 = compile_re2(pattern, flags)) {
    impl = std::make_unique<Impl>();
    impl->re2 = std::move(re2);
  } else {
    // A failure returns from here, before the put below, so errors are not cached and a bad
    // pattern is compiled again on each request.
    impl = NB_TRY(compile_pcre2(pattern, flags));
  }
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<const CompiledRegex> compiled(new CompiledRegex(std::move(impl)));
  cache().put(key, compiled);
  return compiled;
}

namespace {

std::string pcre2_failure(int rc) {
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) {
    return "regular expression exceeded its match limit";
  }
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(rc, buf, sizeof buf);
  return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n))
               : std::string("regular expression match failed");
}

}  // namespace

bool CompiledRegex::linear_time() const { return impl_->re2 != nullptr; }

size_t CompiledRegex::capture_count() const {
  if (impl_->re2) return static_cast<size_t>(impl_->re2->NumberOfCapturingGroups());
  uint32_t count = 0;
  pcre2_pattern_info(impl_->pcre.get(), PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

Result<std::optional<CompiledRegex::Match>, std::string> CompiledRegex::find(std::string_view text,
                                                                             size_t start) const {
  // A start equal to the size is allowed, since an empty match can still occur at the end of the
  // text.
  if (start > text.size()) return std::nullopt;
  const size_t groups = capture_count();
  Match match;
  match.groups.resize(groups);
  if (impl_->re2) {
    // Slot 0 receives the whole match, so group g is in slot g + 1.
    std::vector<re2::StringPiece> pieces(groups + 1);
    const re2::StringPiece whole(text.data(), text.size());
    if (!impl_->re2->Match(whole, start, text.size(), RE2::UNANCHORED, pieces.data(),
                           static_cast<int>(pieces.size()))) {
      return std::nullopt;
    }
    auto offset = [&](const re2::StringPiece& p) {
      return static_cast<size_t>(p.data() - text.data());
    };
    match.begin = offset(pieces[0]);
    match.end = match.begin + pieces[0].size();
    for (size_t g = 0; g < groups; ++g) {
      const re2::StringPiece& p = pieces[g + 1];
      // RE2 leaves a null data pointer for a group that took no part, while a group that matched
      // the empty string has a non-null one. For "(a)|(b)" on "b", group 0 stays nullopt and group
      // 1 is {0, 1}.
      if (p.data() != nullptr) match.groups[g] = std::pair{offset(p), offset(p) + p.size()};
    }
    return match;
  }
  // Matching writes into this block, so each call allocates its own and the shared compiled
  // pattern stays unmodified.
  std::unique_ptr<pcre2_match_data, Pcre2MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(impl_->pcre.get(), nullptr));
  if (!data) throw std::bad_alloc();
  int rc = pcre2_match(impl_->pcre.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                       start, 0, data.get(), impl_->match_context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) return fail(pcre2_failure(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  match.begin = ovector[0];
  match.end = ovector[1];
  for (size_t g = 0; g < groups; ++g) {
    // The offsets come in begin/end pairs with the whole match first: group 0 is at indexes 2 and
    // 3, group 1 at 4 and 5.
    const PCRE2_SIZE b = ovector[2 * (g + 1)], e = ovector[2 * (g + 1) + 1];
    if (b != PCRE2_UNSET)
      match.groups[g] = std::pair{static_cast<size_t>(b), static_cast<size_t>(e)};
  }
  return match;
}

Result<bool, std::string> CompiledRegex::search(std::string_view text) const {
  if (impl_->re2) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *impl_->re2);
  }
  std::unique_ptr<pcre2_match_data, Pcre2MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(impl_->pcre.get(), nullptr));
  if (!data) throw std::bad_alloc();
  int rc = pcre2_match(impl_->pcre.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       0, data.get(), impl_->match_context.get());
  // Any non-negative code is a match; the offsets are not needed here.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return fail(pcre2_failure(rc));
}

}  // namespace nimbat::engine
