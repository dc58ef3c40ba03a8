#include "bindings/wire/services/server_log.h"

#include <Python.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "bindings/kit/gil.h"

namespace nimbat::py {
namespace {

using namespace std::chrono_literals;

// The bytes of lines that may wait for a slow output; past it new lines are dropped (counted).
constexpr size_t MAX_WAITING_BYTES = size_t{1} << 20;
// How long a log that goes waits for its output to take the lines still waiting.
constexpr auto LAST_WRITE_LIMIT = 5s;

char severity_letter(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::DEBUG:
      return 'D';
    case LogSeverity::INFO:
      return 'I';
    case LogSeverity::WARNING:
      return 'W';
    case LogSeverity::ERROR:
      return 'E';
  }
  return '?';
}

// Now in UTC, as 2025-05-01T12:00:00.123Z.
std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

// `text` with its control characters escaped, appended to `out`.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    }
  }
}

// The line within `max_bytes`: its start, cut at a character boundary, and how long it was.
std::string bounded(std::string line, size_t max_bytes) {
  if (line.size() <= max_bytes) return line;
  const std::string note = " ... [line of " + std::to_string(line.size()) + " bytes cut]";
  size_t keep = max_bytes > note.size() ? max_bytes - note.size() : 0;
  // A UTF-8 continuation byte is 10xxxxxx: the cut moves back to the start of its character.
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xc0) == 0x80) --keep;
  line.resize(keep);
  return line + note;
}

// Writes all of `bytes` to `fd`, waiting while it takes nothing; false when it fails for good.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      (void)::poll(&ready, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

std::mutex g_attached_mutex;
std::vector<std::weak_ptr<ServerLog>> g_attached;  // guarded by g_attached_mutex

}  // namespace

// The most recent lines, and the count of all.
struct ServerLog::Ring {
  mutable std::mutex mutex;
  std::deque<std::string> lines;  // guarded by mutex; oldest first
  uint64_t total = 0;             // guarded by mutex
};

// The lines on their way to the output descriptor, and the thread that writes them. The thread is
// detached and owns a reference: a log that goes while its output blocks leaves it behind, and a
// forked child, which has no such thread, has nothing to wait for.
struct ServerLog::Output {
  explicit Output(int fd) : fd(fd) {}

  // Started with the first line, so that a log nobody writes to costs no thread.
  void push(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (broken) return;
    if (waiting.size() + line.size() + 1 > MAX_WAITING_BYTES) {
      ++dropped;
      return;
    }
    waiting += line;
    waiting += '\n';
    ++queued;
    if (writer_pid == 0) {
      try {
        std::thread([self = self_reference.lock()] { self->run(); }).detach();
        writer_pid = ::getpid();
      } catch (const std::system_error&) {
        broken = true;  // no thread, no output: the ring still keeps every line
        waiting.clear();
        return;
      }
    }
    changed.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !waiting.empty() || dropped > 0 || closing; });
      if (waiting.empty() && dropped == 0) return;  // closing, and all is written
      std::string batch;
      if (dropped > 0) {
        batch = utc_now_text() + " W CONTROL [log] " + std::to_string(dropped) +
                " log lines were dropped: the output took no more for a while\n";
        dropped = 0;
      }
      batch += waiting;
      waiting.clear();
      const uint64_t batch_end = queued;
      lock.unlock();
      const bool ok = write_all(fd, batch);
      lock.lock();
      written = batch_end;
      if (!ok) {
        // The output is gone (a closed pipe): nothing more can reach it.
        broken = true;
        written = queued;
        waiting.clear();
      }
      changed.notify_all();
      if (broken) return;
    }
  }

  bool wait_written(uint64_t target, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return broken || written >= target; });
  }

  const int fd;
  std::weak_ptr<Output> self_reference;
  std::mutex mutex;
  std::condition_variable changed;
  std::string waiting;   // guarded by mutex: lines, each ended by '\n'
  uint64_t dropped = 0;  // guarded by mutex: lines not kept since the last write
  uint64_t queued = 0;   // guarded by mutex: lines ever put in `waiting`
  uint64_t written = 0;  // guarded by mutex: of those, the ones the output took
  bool closing = false;  // guarded by mutex
  bool broken = false;   // guarded by mutex
  pid_t writer_pid = 0;  // guarded by mutex: the process that started the thread (0: none yet)
};

ServerLog::ServerLog(Options options, std::shared_ptr<const ParameterNumbers> parameters)
    : options_(options), parameters_(std::move(parameters)), ring_(std::make_unique<Ring>()) {
  if (options_.output_fd >= 0) {
    output_ = std::make_shared<Output>(options_.output_fd);
    output_->self_reference = output_;
  }
}

ServerLog::~ServerLog() {
  if (!output_) return;
  uint64_t target = 0;
  bool writing = false;
  {
    std::lock_guard<std::mutex> lock(output_->mutex);
    output_->closing = true;
    target = output_->queued;
    writing = output_->writer_pid == ::getpid();
  }
  output_->changed.notify_all();
  if (!writing) return;
  // An output that takes nothing keeps its thread waiting, holding the lines, once this wait ends.
  // A server object that goes away drops its log with the GIL held: other Python threads run on
  // while the output takes the last lines.
  if (Py_IsInitialized() && !_Py_IsFinalizing() && PyGILState_Check()) {
    GilRelease released;
    (void)output_->wait_written(target, LAST_WRITE_LIMIT);
  } else {
    (void)output_->wait_written(target, LAST_WRITE_LIMIT);
  }
}

bool ServerLog::enabled(LogSeverity severity) const {
  if (severity >= LogSeverity::WARNING) return true;
  if (parameters_ && parameters_->flag("quiet").value_or(false)) return false;
  if (severity == LogSeverity::INFO) return true;
  return parameters_ && parameters_->get("logLevel").value_or(0) >= 1;
}

void ServerLog::write(LogSeverity severity, std::string_view component, std::string_view context,
                      std::string_view message) {
  if (!enabled(severity)) return;
  std::string line = utc_now_text();
  line += ' ';
  line += severity_letter(severity);
  line += ' ';
  append_escaped(line, component);
  line += " [";
  append_escaped(line, context);
  line += "] ";
  append_escaped(line, message);
  keep(bounded(std::move(line), options_.max_line_bytes));
}

void ServerLog::append(std::string_view line) {
  std::string kept;
  append_escaped(kept, line);
  keep(bounded(std::move(kept), options_.max_line_bytes));
}

void ServerLog::keep(std::string line) {
  if (output_) output_->push(line);
  std::string pushed_out;  // freed after the mutex
  std::lock_guard<std::mutex> lock(ring_->mutex);
  ring_->lines.push_back(std::move(line));
  ++ring_->total;
  if (ring_->lines.size() > options_.max_lines) {
    pushed_out = std::move(ring_->lines.front());
    ring_->lines.pop_front();
  }
}

std::pair<std::vector<std::string>, uint64_t> ServerLog::lines() const {
  std::lock_guard<std::mutex> lock(ring_->mutex);
  return {std::vector<std::string>(ring_->lines.begin(), ring_->lines.end()), ring_->total};
}

bool ServerLog::flush(std::chrono::milliseconds limit) const {
  if (!output_) return true;
  uint64_t target = 0;
  {
    std::lock_guard<std::mutex> lock(output_->mutex);
    target = output_->queued;
  }
  return output_->wait_written(target, limit);
}

void ServerLog::attach(const std::shared_ptr<ServerLog>& log) {
  std::lock_guard<std::mutex> lock(g_attached_mutex);
  std::erase_if(g_attached, [](const std::weak_ptr<ServerLog>& kept) { return kept.expired(); });
  g_attached.push_back(log);
}

std::vector<std::shared_ptr<ServerLog>> ServerLog::attached() {
  std::vector<std::shared_ptr<ServerLog>> live;
  std::lock_guard<std::mutex> lock(g_attached_mutex);
  for (const auto& kept : g_attached) {
    if (auto log = kept.lock()) live.push_back(std::move(log));
  }
  return live;
}

}  // namespace nimbat::py
