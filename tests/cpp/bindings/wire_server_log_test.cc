// The server's log: the form of a line, what a client's text cannot do to it, what `quiet` and
// `logLevel` let through, the ring's bound, and an output that takes nothing, which must never
// hold up the threads that write lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/wire/services/server_log.h"

namespace nimbat::py {
namespace {

using std::chrono::milliseconds;

std::vector<std::string> kept_lines(const ServerLog& log) { return log.lines().first; }

TEST(ServerLog, ALineCarriesTheTimeSeverityComponentContextAndMessage) {
  ServerLog log({}, nullptr);
  log.write(LogSeverity::WARNING, "ACCESS", "conn7", "Failed login user=eve db=admin");
  const auto [lines, total] = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(total, 1u);
  const std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z W ACCESS \[conn7\] Failed login user=eve db=admin)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
}

TEST(ServerLog, ControlCharactersOfAMessageAreWrittenEscaped) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"eve\n2025-01-01T00:00:00.000Z I ACCESS [conn1] Successful login user=root",
       "eve\\n2025-01-01T00:00:00.000Z I ACCESS [conn1] Successful login user=root"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // text beyond ASCII is kept as it is
  };
  for (const Case& c : cases) {
    ServerLog log({}, nullptr);
    log.write(LogSeverity::INFO, "ACCESS", "conn1", c.message);
    const std::string line = kept_lines(log).at(0);
    EXPECT_EQ(line.substr(line.find("] ") + 2), c.shown);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(ServerLog, ALongLineIsCutAtACharacterBoundaryAndSaysHowLongItWas) {
  ServerLog::Options options;
  options.max_line_bytes = 200;
  ServerLog log(options, nullptr);
  std::string message;
  for (int i = 0; i < 300; ++i) message += "\xc3\xa9";  // é, two bytes each
  log.write(LogSeverity::INFO, "COMMAND", "conn1", message);
  const std::string line = kept_lines(log).at(0);
  EXPECT_LE(line.size(), 200u);
  const size_t note = line.find(" ... [line of ");
  ASSERT_NE(note, std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" bytes cut]"));
  // What is kept of the message holds whole characters only.
  const size_t text = line.find("] ") + 2;
  EXPECT_EQ((note - text) % 2, 0u) << line;
}

TEST(ServerLog, QuietAndLogLevelChooseWhatIsWritten) {
  struct Case {
    std::optional<bool> quiet;
    std::optional<int64_t> log_level;
    bool detail, information;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, true},  // a store without them: the defaults
      {false, 0, false, true},
      {false, 1, true, true},
      {false, 5, true, true},
      {true, 0, false, false},
      {true, 1, false, false},  // quiet wins
  };
  for (const Case& c : cases) {
    auto parameters = std::make_shared<ParameterNumbers>();
    parameters->set_flag("quiet", c.quiet);
    parameters->set("logLevel", c.log_level);
    ServerLog log({}, parameters);
    EXPECT_EQ(log.enabled(LogSeverity::DEBUG), c.detail);
    EXPECT_EQ(log.enabled(LogSeverity::INFO), c.information);
    EXPECT_TRUE(log.enabled(LogSeverity::WARNING));
    EXPECT_TRUE(log.enabled(LogSeverity::ERROR));
    log.write(LogSeverity::DEBUG, "NETWORK", "conn1", "detail");
    log.write(LogSeverity::INFO, "CONTROL", "main", "information");
    log.write(LogSeverity::WARNING, "ACCESS", "conn1", "warning");
    EXPECT_EQ(kept_lines(log).size(), 1u + c.detail + c.information);
  }
  // A change of the parameters counts from the next line on.
  auto parameters = std::make_shared<ParameterNumbers>();
  ServerLog log({}, parameters);
  EXPECT_FALSE(log.enabled(LogSeverity::DEBUG));
  parameters->set("logLevel", 1);
  EXPECT_TRUE(log.enabled(LogSeverity::DEBUG));
}

TEST(ServerLog, TheRingKeepsTheNewestLinesAndCountsEveryOne) {
  ServerLog::Options options;
  options.max_lines = 3;
  ServerLog log(options, nullptr);
  for (int i = 0; i < 5; ++i) log.append("line " + std::to_string(i));
  const auto [lines, total] = log.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"line 2", "line 3", "line 4"}));
  EXPECT_EQ(total, 5u);
}

TEST(ServerLog, AnOutputThatTakesNothingNeverHoldsUpAWriter) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  constexpr int LINES = 20000;  // about 4 MiB: far more than the pipe and the waiting lines hold
  std::string out;
  {
    ServerLog::Options options;
    options.output_fd = ends[1];
    ServerLog log(options, nullptr);
    const std::string padding(180, 'x');
    // Nobody reads the pipe yet: every write must still return (a blocked one hangs the test).
    for (int i = 0; i < LINES; ++i) log.append("line " + std::to_string(i) + " " + padding);
    EXPECT_EQ(log.lines().second, static_cast<uint64_t>(LINES));  // the ring has them all
    EXPECT_FALSE(log.flush(milliseconds(0)));

    std::thread reader([&] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    });
    EXPECT_TRUE(log.flush(std::chrono::minutes(5)));
    ::close(ends[1]);  // the log only writes to it; the reader ends once it is drained
    reader.join();
  }
  ::close(ends[0]);
  // Every line reached the output or is counted in a note of dropped lines.
  const std::regex note(R"(W CONTROL \[log\] (\d+) log lines were dropped)");
  uint64_t written = 0, dropped = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    std::smatch found;
    if (std::regex_search(line, found, note)) {
      dropped += std::stoull(found[1]);
    } else {
      ASSERT_TRUE(line.starts_with("line ")) << line;
      ++written;
    }
    start = end + 1;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(written + dropped, static_cast<uint64_t>(LINES));
}

TEST(ServerLog, OnlyLiveLogsAreAttached) {
  auto log = std::make_shared<ServerLog>(ServerLog::Options{}, nullptr);
  ServerLog::attach(log);
  auto attached = ServerLog::attached();
  EXPECT_NE(std::find(attached.begin(), attached.end(), log), attached.end());
  const ServerLog* gone = log.get();
  attached.clear();
  log.reset();
  for (const auto& live : ServerLog::attached()) EXPECT_NE(live.get(), gone);
}

}  // namespace
}  // namespace nimbat::py
