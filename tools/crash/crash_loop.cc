// Crash loop: kills a writing process with SIGKILL at random moments and checks what survives.
//
//   tarn_crash_loop <kills> <seed> [dir]
//
// A child process opens the database (repairing it after the previous kill), then commits the
// transactions of the deterministic workload one after the other, telling the parent through a
// pipe when it starts one ('B' seq) and when its commit returned ('A' seq). Now and then it closes
// the database cleanly and opens it again, so that kills also land in the close's final commit and
// in opens that restore the saved allocator state. The parent kills it after a random delay and
// then checks a copy of the file (the original stays as the kill left it, for the next child to
// recover):
//   - the copy opens (after repair where needed);
//   - it holds every acknowledged commit, and the transaction in flight entirely or not at all;
//   - every tree is intact and the allocator hands out exactly the pages the commit needs;
//   - after a clean close, it opens again without repair and is still consistent.
// Exits 0 when every check passed, 1 at the first failure (its description on stderr).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kvstore/db.h"
#include "kvstore/tarn.h"
#include "kvstore/verify.h"
#include "workload.h"

namespace nimbat::tarn::crash {
namespace {

namespace fs = std::filesystem;

struct Record {
  char kind = 0;  // 'O' opened, 'B' begin, 'A' acknowledged, 'C' closed
  uint64_t seq = 0;
};

// The transaction the writer had begun and not yet acknowledged when it was killed, if any.
// (A plain pair rather than std::optional: g++ 12 warns of a maybe-uninitialised optional here.)
struct InFlight {
  bool begun = false;
  uint64_t seq = 0;
};

void send(int fd, char kind, uint64_t seq) {
  char buf[9];
  buf[0] = kind;
  std::memcpy(buf + 1, &seq, 8);
  // 9 bytes are written atomically to a pipe; a kill cannot leave half a record.
  if (::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) _exit(4);
}

[[noreturn]] void child_main(const std::string& path, uint64_t seed, uint64_t seq, int out,
                             uint64_t run) {
  Rng rng(mix64(seed ^ (run << 32)));
  while (true) {
    auto db = open_database(path);
    if (!db) {
      std::fprintf(stderr, "child: open failed: %s\n", db.error().to_string().c_str());
      _exit(3);
    }
    send(out, 'O', seq);
    uint64_t session = 5 + rng.below(60);
    for (uint64_t i = 0; i < session; ++i, ++seq) {
      send(out, 'B', seq);
      std::string failure = run_transaction(**db, transaction_ops(seed, seq));
      if (!failure.empty()) {
        std::fprintf(stderr, "child: transaction %llu failed: %s\n",
                     static_cast<unsigned long long>(seq), failure.c_str());
        _exit(3);
      }
      send(out, 'A', seq);
    }
    db->reset();  // clean close: the allocator state is saved with one more commit
    send(out, 'C', seq);
  }
}

// Waits up to `delay` while collecting the child's records; returns early if the child exits.
void collect_until(int in, std::chrono::microseconds delay, std::vector<Record>& records,
                   std::string& partial) {
  auto deadline = std::chrono::steady_clock::now() + delay;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return;
    pollfd p{in, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      if (ready == 0 && std::chrono::steady_clock::now() >= deadline) return;
      if (ready < 0 && errno != EINTR) return;
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) return;  // the child is gone
    partial.append(buf, static_cast<size_t>(n));
    while (partial.size() >= 9) {
      Record r{partial[0], 0};
      std::memcpy(&r.seq, partial.data() + 1, 8);
      records.push_back(r);
      partial.erase(0, 9);
    }
  }
}

void drain(int in, std::vector<Record>& records, std::string& partial) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) partial.append(buf, static_cast<size_t>(n));
  while (partial.size() >= 9) {
    Record r{partial[0], 0};
    std::memcpy(&r.seq, partial.data() + 1, 8);
    records.push_back(r);
    partial.erase(0, 9);
  }
}

[[noreturn]] void failed(const std::string& what) {
  std::fprintf(stderr, "crash loop: FAILED: %s\n", what.c_str());
  std::exit(1);
}

std::string check_consistent(Database& db, const char* when) {
  auto report = verify_database(db);
  if (!report) return std::string(when) + ": verification failed: " + report.error().to_string();
  if (!report->ok()) return std::string(when) + ": " + report->to_string();
  return {};
}

// Opens the copy, checks its content against the model (the in-flight transaction may or may not
// be there), its trees and its allocator; closes it cleanly and checks the reopen. Returns
// whether the in-flight transaction was found committed.
bool check_copy(const std::string& copy, const Model& acked, const InFlight& inflight,
                uint64_t seed) {
  bool committed = false;
  {
    auto db = open_database(copy);
    if (!db) failed("open after kill: " + db.error().to_string());
    Model got;
    if (std::string e = read_all(**db, got); !e.empty()) failed("read after kill: " + e);
    std::string diff = describe_difference(acked, got);
    if (!diff.empty()) {
      if (!inflight.begun) failed("acknowledged commit lost: " + diff);
      uint64_t seq = inflight.seq;
      Model with = acked;
      apply_ops(with, transaction_ops(seed, seq));
      std::string diff_with = describe_difference(with, got);
      if (!diff_with.empty()) {
        failed("transaction " + std::to_string(seq) +
               " is neither absent nor complete: without it " + diff + "; with it " + diff_with);
      }
      committed = true;
    }
    if (std::string e = check_consistent(**db, "after kill"); !e.empty()) failed(e);
  }
  // The clean close above must leave a file that opens without repair.
  OpenReport report;
  auto db = open_database_with_backend(std::make_unique<FileBackend>(copy), {}, &report);
  if (!db) failed("reopen after clean close: " + db.error().to_string());
  if (report.repaired) failed("a cleanly closed file was repaired on reopen");
  if (std::string e = check_consistent(**db, "after clean reopen"); !e.empty()) failed(e);
  return committed;
}

int run(uint64_t kills, uint64_t seed, fs::path dir) {
  fs::create_directories(dir);
  std::string path = (dir / "crash.tarn").string();
  std::string copy = (dir / "check.tarn").string();
  fs::remove(path);
  Rng rng(seed);
  Model model;
  uint64_t next_seq = 0;
  uint64_t acknowledged = 0, inflight_committed = 0, inflight_lost = 0, idle_kills = 0;
  auto started = std::chrono::steady_clock::now();

  for (uint64_t kill = 0; kill < kills; ++kill) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) failed("pipe");
    pid_t pid = ::fork();
    if (pid < 0) failed("fork");
    if (pid == 0) {
      ::close(fds[0]);
      child_main(path, seed, next_seq, fds[1], kill);
    }
    ::close(fds[1]);

    // An open after a kill (repair, its commit, marking the file in use) takes a few syncs, some
    // tens of milliseconds. So: sometimes within that time, to land in the open or its repair;
    // mostly a little after it (a handful of commits); sometimes long, to let the file grow.
    uint64_t pick = rng.below(10);
    std::chrono::microseconds delay(pick < 2   ? rng.below(40000)
                                    : pick < 9 ? 40000 + rng.below(110000)
                                               : 150000 + rng.below(350000));
    std::vector<Record> records;
    std::string partial;
    collect_until(fds[0], delay, records, partial);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    drain(fds[0], records, partial);
    ::close(fds[0]);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      failed("the writer ended by itself (status " + std::to_string(status) +
             "): see its message above");
    }

    InFlight begun;
    for (const Record& r : records) {
      if (r.kind == 'B') begun = InFlight{true, r.seq};
      if (r.kind == 'A') {
        if (r.seq != next_seq) failed("acknowledgements out of order");
        apply_ops(model, transaction_ops(seed, r.seq));
        ++next_seq;
        ++acknowledged;
        begun = InFlight{};
      }
    }
    if (records.empty()) ++idle_kills;

    std::error_code ec;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      // Killed before the file existed.
      if (fs::exists(path)) failed("copy: " + ec.message());
      continue;
    }
    bool inflight_found = check_copy(copy, model, begun, seed);
    if (begun.begun && inflight_found) {
      apply_ops(model, transaction_ops(seed, begun.seq));
      ++next_seq;
      ++inflight_committed;
    } else if (begun.begun) {
      ++inflight_lost;
    }
  }
  fs::remove_all(dir);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "crash loop: %llu kills in %.1fs, %llu commits acknowledged, in-flight transaction found "
      "committed %llu times and absent %llu times, %llu kills before the first record: ok\n",
      static_cast<unsigned long long>(kills), secs, static_cast<unsigned long long>(acknowledged),
      static_cast<unsigned long long>(inflight_committed),
      static_cast<unsigned long long>(inflight_lost), static_cast<unsigned long long>(idle_kills));
  return 0;
}

}  // namespace
}  // namespace nimbat::tarn::crash

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: tarn_crash_loop <kills> <seed> [dir]\n");
    return 2;
  }
  uint64_t kills = std::strtoull(argv[1], nullptr, 10);
  uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  std::filesystem::path dir = argc == 4 ? std::filesystem::path(argv[3])
                                        : std::filesystem::temp_directory_path() /
                                              ("tarn-crash-" + std::to_string(::getpid()));
  return nimbat::tarn::crash::run(kills, seed, dir);
}
