// ServerLog: the wire server's log. One line per event, written to stderr (when the server was
// asked to) and kept in a ring of the most recent lines, which getLog answers.
//
// A line reads
//   2025-05-01T12:00:00.123Z I ACCESS [conn12] Successful login user=alice db=admin ...
// the time in UTC to the millisecond, the severity (E error, W warning, I information, D the
// detail only a verbose server writes), the component, the thread or connection it concerns, and
// the message. Messages quote client input (user names, namespaces), so control characters in
// them are written escaped (\n, \x1b ...): a line never holds a line break a client chose. A line
// longer than the log's line bound is cut, and says so.
//
// What is written follows two server parameters, read at each line (setParameter changes them
// while the server runs): `quiet` true keeps only warnings and errors; `logLevel` 1 or more adds
// the detail lines (connections opened and closed).
//
// Cost. enabled() is asked before anything is formatted; a line that will not be written costs
// that question only. write() takes the log's mutex for a moment to keep the line; lines for
// stderr are handed to a thread of the log's own, so no thread that writes a line (a command
// holding the GIL, a connection) ever waits on stderr, and nothing here takes the GIL. When
// stderr takes nothing for long, the lines waiting for it are bounded: past the bound new ones
// are counted and dropped, and the count is written once stderr takes lines again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/wire/services/service_types.h"

namespace nimbat::py {

enum class LogSeverity { DEBUG, INFO, WARNING, ERROR };

class ServerLog {
 public:
  struct Options {
    size_t max_lines = 1024;
    size_t max_line_bytes = 10 * 1024;
    // Where lines are written besides the ring: a descriptor the log does not own (stderr), or
    // -1 for nowhere.
    int output_fd = -1;
  };

  // `parameters` gives `quiet` and `logLevel` (null: neither is set, information is written).
  ServerLog(Options options, std::shared_ptr<const ParameterNumbers> parameters);
  // Waits a few seconds at most for the output to take the lines still waiting for it, with the
  // GIL let go when the caller holds it.
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  bool enabled(LogSeverity severity) const;
  // Writes one line when enabled(severity).
  void write(LogSeverity severity, std::string_view component, std::string_view context,
             std::string_view message);
  // Keeps `line` as it is (no time, no severity), also for stderr.
  void append(std::string_view line);

  // The kept lines, oldest first, and the number of lines written since the log was made.
  std::pair<std::vector<std::string>, uint64_t> lines() const;

  // Waits until the output has taken every line written so far, for at most `limit`; false when it
  // has not.
  bool flush(std::chrono::milliseconds limit) const;

  // Logs that hear the records of the host's Python loggers (`write_attached`), for as long as
  // they live.
  static void attach(const std::shared_ptr<ServerLog>& log);
  static std::vector<std::shared_ptr<ServerLog>> attached();

 private:
  struct Ring;
  struct Output;

  void keep(std::string line);

  const Options options_;
  const std::shared_ptr<const ParameterNumbers> parameters_;
  std::unique_ptr<Ring> ring_;
  std::shared_ptr<Output> output_;  // null without an output; shared with its writer thread
};

}  // namespace nimbat::py
