// Crash loop: kills a writing process with SIGKILL at random moments and checks what survives.
//
//   tarn_crash_loop <kills> <seed> [dir] [threads]
//
// A child process opens the database (repairing it after the previous kill), then commits the
// transactions of the deterministic workload, on `threads` threads at once (1 by default) that
// take the next transaction number in turn, telling the parent through a pipe when one starts
// ('B' seq), which commit order it got ('I' seq id: its transaction id) and when its commit
// returned ('A' seq id). Now and then it closes the database cleanly and opens it again, so that
// kills also land in the close's final commit and in opens that restore the saved allocator
// state. The parent kills it after a random delay and then checks a copy of the file (the
// original stays as the kill left it, for the next child to recover):
//   - the copy opens (after repair where needed);
//   - it holds every acknowledged commit and, of the transactions in flight, the ones before
//     some point in commit order, each entirely or not at all;
//   - every tree is intact and the allocator hands out exactly the pages the commit needs;
//   - after a clean close, it opens again without repair and is still consistent.
// Exits 0 when every check passed, 1 at the first failure (its description on stderr).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/db.h"
#include "kvstore/tarn.h"
#include "kvstore/verify.h"
#include "workload.h"

namespace nimbat::tarn::crash {
namespace {

namespace fs = std::filesystem;

struct Record {
  char kind = 0;  // 'O' opened, 'B' begin, 'I' id known, 'A' acknowledged, 'C' closed
  uint64_t seq = 0;
  uint64_t id = 0;  // 'I', 'A': the transaction id
};
constexpr size_t RECORD_BYTES = 17;

void send(int fd, char kind, uint64_t seq, uint64_t id = 0) {
  char buf[RECORD_BYTES];
  buf[0] = kind;
  std::memcpy(buf + 1, &seq, 8);
  std::memcpy(buf + 9, &id, 8);
  // A record is written atomically to a pipe (far below PIPE_BUF): neither a kill nor another
  // thread's record can leave half of it.
  if (::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) _exit(4);
}

// Runs transaction `seq`, reporting its id as soon as it has one and then its acknowledgement.
std::string run_reported(Database& db, uint64_t seed, uint64_t seq, int out) {
  uint64_t id = 0;
  std::string failure = run_transaction(db, transaction_ops(seed, seq), &id,
                                        [&](uint64_t begun) { send(out, 'I', seq, begun); });
  if (failure.empty()) send(out, 'A', seq, id);
  return failure;
}

[[noreturn]] void child_main(const std::string& path, uint64_t seed, uint64_t seq, int out,
                             uint64_t run, int threads) {
  Rng rng(mix64(seed ^ (run << 32)));
  while (true) {
    auto db = open_database(path);
    if (!db) {
      std::fprintf(stderr, "child: open failed: %s\n", db.error().to_string().c_str());
      _exit(3);
    }
    send(out, 'O', seq);
    const uint64_t end = seq + 5 + rng.below(60);
    std::atomic<uint64_t> next{seq};
    auto writer = [&] {
      for (uint64_t mine; (mine = next.fetch_add(1)) < end;) {
        send(out, 'B', mine);
        std::string failure = run_reported(**db, seed, mine, out);
        if (!failure.empty()) {
          std::fprintf(stderr, "child: transaction %llu failed: %s\n",
                       static_cast<unsigned long long>(mine), failure.c_str());
          _exit(3);
        }
      }
    };
    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t) others.emplace_back(writer);
    writer();
    for (std::thread& t : others) t.join();
    seq = end;
    db->reset();  // clean close: the allocator state is saved with one more commit
    send(out, 'C', seq);
  }
}

void take_records(std::vector<Record>& records, std::string& partial) {
  size_t at = 0;
  for (; partial.size() - at >= RECORD_BYTES; at += RECORD_BYTES) {
    Record r{partial[at], 0, 0};
    std::memcpy(&r.seq, partial.data() + at + 1, 8);
    std::memcpy(&r.id, partial.data() + at + 9, 8);
    records.push_back(r);
  }
  partial.erase(0, at);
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
    take_records(records, partial);
  }
}

void drain(int in, std::vector<Record>& records, std::string& partial) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) partial.append(buf, static_cast<size_t>(n));
  take_records(records, partial);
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

// What one child did: the transactions that got an id, in commit order, and how many of the
// first of them must be there (every acknowledged one is among them).
struct ChildRun {
  std::vector<std::pair<uint64_t, uint64_t>> by_id;  // (id, seq)
  size_t must_have = 0;
  uint64_t acknowledged = 0;
  uint64_t next_seq = 0;  // after every transaction the child began
};

ChildRun read_records(const std::vector<Record>& records, uint64_t next_seq) {
  ChildRun run;
  run.next_seq = next_seq;
  std::map<uint64_t, uint64_t> id_of;  // seq -> id
  std::vector<uint64_t> acked_ids;
  for (const Record& r : records) {
    if (r.kind == 'B') run.next_seq = std::max(run.next_seq, r.seq + 1);
    if (r.kind == 'I') id_of[r.seq] = r.id;
    if (r.kind == 'A') {
      if (id_of[r.seq] != r.id) failed("acknowledgement under another id than its begin");
      acked_ids.push_back(r.id);
    }
  }
  for (const auto& [seq, id] : id_of) run.by_id.emplace_back(id, seq);
  std::sort(run.by_id.begin(), run.by_id.end());
  for (uint64_t id : acked_ids) {
    auto at = std::find_if(run.by_id.begin(), run.by_id.end(),
                           [&](const auto& entry) { return entry.first == id; });
    run.must_have = std::max(run.must_have, static_cast<size_t>(at - run.by_id.begin()) + 1);
  }
  run.acknowledged = acked_ids.size();
  return run;
}

// Opens the copy and checks that it holds the model with the first k of the child's transactions
// applied in commit order, for some k no smaller than `run.must_have`; checks its trees and
// allocator; closes it cleanly and checks the reopen. Returns the model the copy holds, and k.
std::pair<Model, size_t> check_copy(const std::string& copy, const Model& before,
                                    const ChildRun& run, uint64_t seed) {
  std::pair<Model, size_t> found;
  {
    auto db = open_database(copy);
    if (!db) failed("open after kill: " + db.error().to_string());
    Model got;
    if (std::string e = read_all(**db, got); !e.empty()) failed("read after kill: " + e);
    Model want = before;
    for (size_t k = 0; k < run.must_have; ++k) {
      apply_ops(want, transaction_ops(seed, run.by_id[k].second));
    }
    std::string first_diff = describe_difference(want, got);
    size_t k = run.must_have;
    for (std::string diff = first_diff; !diff.empty(); diff = describe_difference(want, got)) {
      if (k == run.by_id.size()) {
        failed(run.must_have == k ? "acknowledged commit lost: " + first_diff
                                  : "no prefix of the commits in flight matches: with every "
                                    "acknowledged one " +
                                        first_diff);
      }
      apply_ops(want, transaction_ops(seed, run.by_id[k++].second));
    }
    found = {std::move(want), k};
    if (std::string e = check_consistent(**db, "after kill"); !e.empty()) failed(e);
  }
  // The clean close above must leave a file that opens without repair.
  OpenReport report;
  auto db = open_database_with_backend(std::make_unique<FileBackend>(copy), {}, &report);
  if (!db) failed("reopen after clean close: " + db.error().to_string());
  if (report.repaired) failed("a cleanly closed file was repaired on reopen");
  if (std::string e = check_consistent(**db, "after clean reopen"); !e.empty()) failed(e);
  return found;
}

int run(uint64_t kills, uint64_t seed, fs::path dir, int threads) {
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
      child_main(path, seed, next_seq, fds[1], kill, threads);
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
    if (records.empty()) ++idle_kills;
    ChildRun child = read_records(records, next_seq);
    acknowledged += child.acknowledged;

    std::error_code ec;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      // Killed before the file existed.
      if (fs::exists(path)) failed("copy: " + ec.message());
      continue;
    }
    auto [held, k] = check_copy(copy, model, child, seed);
    model = std::move(held);
    // Transactions begun and lost are not run again: the next child goes on after them.
    next_seq = child.next_seq;
    inflight_committed += k - child.must_have;
    inflight_lost += child.by_id.size() - k;
  }
  fs::remove_all(dir);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "crash loop: %llu kills in %.1fs, %d writer thread(s), %llu commits acknowledged, "
      "transactions in flight found committed %llu times and absent %llu times, %llu kills "
      "before the first record: ok\n",
      static_cast<unsigned long long>(kills), secs, threads,
      static_cast<unsigned long long>(acknowledged),
      static_cast<unsigned long long>(inflight_committed),
      static_cast<unsigned long long>(inflight_lost), static_cast<unsigned long long>(idle_kills));
  return 0;
}

}  // namespace
}  // namespace nimbat::tarn::crash

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: tarn_crash_loop <kills> <seed> [dir] [threads]\n");
    return 2;
  }
  uint64_t kills = std::strtoull(argv[1], nullptr, 10);
  uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  std::filesystem::path dir = argc >= 4 ? std::filesystem::path(argv[3])
                                        : std::filesystem::temp_directory_path() /
                                              ("tarn-crash-" + std::to_string(::getpid()));
  int threads = argc == 5 ? std::atoi(argv[4]) : 1;
  if (threads < 1) {
    std::fprintf(stderr, "threads must be at least 1\n");
    return 2;
  }
  return nimbat::tarn::crash::run(kills, seed, dir, threads);
}
