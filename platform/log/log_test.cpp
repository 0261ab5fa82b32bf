#include "platform/log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-20T01:55:45.120Z
const timeutil::Time fixedNow = timeutil::Time::FromUnix(1'797'731'745'120'000'000, 0);

std::string line(Level level, std::string_view message, Fields fields, const timeutil::Time& now = fixedNow) {
  std::string out;
  AppendLine(out, now, level, message, fields);
  return out;
}

TEST(AppendLine, PrefixLevelsAndMessage) {
  EXPECT_EQ(line(Level::Debug, "Agent stats updated", {}), "2026/12/20 01:55:45 DEBUG Agent stats updated\n");
  EXPECT_EQ(line(Level::Info, "Server starting", {}), "2026/12/20 01:55:45 INFO Server starting\n");
  EXPECT_EQ(line(Level::Warn, "Agent not found", {}), "2026/12/20 01:55:45 WARN Agent not found\n");
  EXPECT_EQ(line(Level::Error, "a=b \"c\"", {}), "2026/12/20 01:55:45 ERROR a=b \"c\"\n");
  // The prefix is in the Time's own zone.
  EXPECT_EQ(line(Level::Info, "m", {}, timeutil::Time::FromUnix(1'797'731'745'000'000'000, -8 * 3600)),
            "2026/12/19 17:55:45 INFO m\n");
}

TEST(AppendLine, ValueKinds) {
  const std::string owned = "web 1";
  const std::array<std::string, 2> two = {"a", "b"};
  const std::array<std::string, 1> one = {"a"};
  const std::array<std::string, 1> quoted = {"say \"x\""};
  const vantrel::Error wrapped = vantrel::Error("boom").Wrap("failed to get hostname");
  const vantrel::Error eof("EOF");
  const timeutil::Time lastSeen = timeutil::Time::FromUnix(1'797'731'745'000'000'000, 19'800);
  // Lists visited rather than held are written as the held ones.
  const auto visitTwo = [&](auto emit) {
    for (const std::string& t : two) emit(t);
  };
  const auto visitQuoted = [&](auto emit) {
    for (const std::string& t : quoted) emit(t);
  };
  const auto visitNone = [](auto) {};
  const EachText eachTwo(visitTwo), eachQuoted(visitQuoted), eachNone(visitNone);
  struct Case {
    Field field;
    const char* written;
  };
  const Case cases[] = {
      {{"agentID", "web-1"}, "agentID=web-1"},
      {{"agentID", owned}, R"(agentID="web 1")"},
      {{"hostname", std::string_view()}, R"(hostname="")"},
      {{"path", "/api/report"}, "path=/api/report"},
      {{"x", "tab\there\xff"}, R"(x="tab\there\xff")"},
      {{"count", 3}, "count=3"},
      {{"delta", std::int64_t{-42}}, "delta=-42"},
      {{"ramTotal", std::uint64_t{18446744073709551615u}}, "ramTotal=18446744073709551615"},
      {{"cpu", 45.7}, "cpu=45.7"},
      {{"cpu", 0.00001}, "cpu=1e-05"},
      {{"cpu", 2500000.0}, "cpu=2.5e+06"},
      {{"interval", timeutil::Duration(15s)}, "interval=15s"},
      {{"interval", timeutil::Duration(90s)}, "interval=1m30s"},
      {{"lastSeen", lastSeen}, "lastSeen=2026-12-20T07:25:45.000+05:30"},
      {{"error", wrapped}, R"(error="failed to get hostname: boom")"},
      {{"error", eof}, "error=EOF"},
      {{"agentIDs", std::span<const std::string>(two)}, R"(agentIDs="[a b]")"},
      {{"agentIDs", std::span<const std::string>(one)}, "agentIDs=[a]"},
      {{"agentIDs", std::span<const std::string>()}, "agentIDs=[]"},
      {{"agentIDs", std::span<const std::string>(quoted)}, R"(agentIDs="[say \"x\"]")"},
      {{"agentIDs", eachTwo}, R"(agentIDs="[a b]")"},
      {{"agentIDs", eachNone}, "agentIDs=[]"},
      {{"agentIDs", eachQuoted}, R"(agentIDs="[say \"x\"]")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line(Level::Info, "m", {c.field}),
              std::string("2026/12/20 01:55:45 INFO m ") + c.written + "\n");
  }
  EXPECT_EQ(line(Level::Debug, "Updating agent stats", {{"agentID", "a1"}, {"hostname", "h"}, {"cpu", 12.5}}),
            "2026/12/20 01:55:45 DEBUG Updating agent stats agentID=a1 hostname=h cpu=12.5\n");
}

// hasClockPrefix checks the "2006/01/02 15:04:05 " shape of a written line.
bool hasClockPrefix(std::string_view l) {
  constexpr std::string_view mask = "0000/00/00 00:00:00 ";
  if (l.size() < mask.size()) return false;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == '0' ? (l[i] < '0' || l[i] > '9') : l[i] != mask[i]) return false;
  }
  return true;
}

// Pipe captures what the logger writes; it restores the default output and level afterwards.
class Pipe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    SetOutput(fds_[1]);
  }
  void TearDown() override {
    SetOutput(2);
    SetLevel(Level::Info);
    close(fds_[0]);
    close(fds_[1]);
  }
  // readLines reads until n line feeds arrived.
  std::vector<std::string> readLines(std::size_t n) {
    std::vector<std::string> lines;
    std::string pending;
    char buf[4096];
    while (lines.size() < n) {
      const ssize_t got = read(fds_[0], buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<std::size_t>(got));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        lines.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    return lines;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(Pipe, WritesEnabledLevelsOnly) {
  SetLevel(Level::Warn);
  EXPECT_EQ(GetLevel(), Level::Warn);
  EXPECT_FALSE(Enabled(Level::Info));
  EXPECT_TRUE(Enabled(Level::Error));
  Debug("dropped");
  Info("dropped");
  Warn("kept", {{"agentID", "a1"}});
  Error("also kept");
  const auto lines = readLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(hasClockPrefix(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "WARN kept agentID=a1");
  EXPECT_EQ(lines[1].substr(20), "ERROR also kept");
}

// writeConcurrently has four threads log 300 lines each, padded to about padBytes.
void writeConcurrently(std::size_t padBytes, std::set<std::string>& expected,
                       std::vector<std::thread>& writers) {
  constexpr int writerCount = 4;
  constexpr int linesEach = 300;
  const std::string padding(padBytes, 'p');  // long lines make interleaving visible
  for (int t = 0; t < writerCount; ++t) {
    for (int i = 0; i < linesEach; ++i) {
      expected.insert("INFO event thread=" + std::to_string(t) + " i=" + std::to_string(i) +
                      " pad=" + padding);
    }
  }
  for (int t = 0; t < writerCount; ++t) {
    writers.emplace_back([t, padding] {
      for (int i = 0; i < linesEach; ++i) Info("event", {{"thread", t}, {"i", i}, {"pad", padding}});
    });
  }
}

void expectWholeLines(const std::vector<std::string>& lines, std::set<std::string> expected) {
  ASSERT_EQ(lines.size(), expected.size());
  for (const auto& l : lines) {
    ASSERT_TRUE(hasClockPrefix(l)) << l.substr(0, 80);
    ASSERT_EQ(expected.erase(l.substr(20)), 1u) << l.substr(0, 80);
  }
}

// Short lines to a pipe rely on the kernel keeping each write whole; lines above PIPE_BUF
// are serialised by the logger itself.
TEST_F(Pipe, ConcurrentLinesStayWhole) {
  SetLevel(Level::Debug);
  for (std::size_t pad : {std::size_t{300}, std::size_t{PIPE_BUF + 100}}) {
    std::set<std::string> expected;
    std::vector<std::thread> writers;
    writeConcurrently(pad, expected, writers);
    const auto lines = readLines(expected.size());
    for (auto& w : writers) w.join();
    expectWholeLines(lines, expected);
  }
}

// A file written at its offset (as by "2>file") and one opened for appending ("2>>file"):
// threads must neither interleave nor overwrite each other's lines.
TEST(RegularFile, ConcurrentLinesStayWhole) {
  for (const bool append : {false, true}) {
    const int fd = ::memfd_create("vantrel-log-test", 0);
    ASSERT_GE(fd, 0);
    if (append) {
      ASSERT_EQ(::fcntl(fd, F_SETFL, O_APPEND), 0);
    }
    SetOutput(fd);
    std::set<std::string> expected;
    std::vector<std::thread> writers;
    writeConcurrently(300, expected, writers);
    for (auto& w : writers) w.join();
    SetOutput(2);
    std::string all(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    ASSERT_EQ(::pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    ::close(fd);
    std::vector<std::string> lines;
    for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    expectWholeLines(lines, expected);
  }
}

TEST_F(Pipe, PreparedLineIsWrittenLaterAsFormatted) {
  SetLevel(Level::Info);
  const Prepared dropped = Prepare(Level::Debug, "dropped");
  const Prepared kept = Prepare(Level::Info, "Agent stats updated", {{"agentID", "a b"}, {"cpu", 12.5}});
  // A later line on the same thread, written or prepared, leaves the earlier one as it was.
  Info("first");
  const Prepared second = Prepare(Level::Warn, "second");
  dropped.Write();
  second.Write();
  std::thread([&kept] { kept.Write(); }).join();
  const auto lines = readLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(20), "INFO first");
  EXPECT_EQ(lines[1].substr(20), "WARN second");
  EXPECT_TRUE(hasClockPrefix(lines[2])) << lines[2];
  EXPECT_EQ(lines[2].substr(20), R"(INFO Agent stats updated agentID="a b" cpu=12.5)");
}

// linesOf reads what was written to the file fd, one string per line, without line feeds.
std::vector<std::string> linesOf(int fd) {
  std::string all(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  if (::pread(fd, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size())) return {};
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(all.substr(start, nl - start));
  }
  return lines;
}

// Lines that end around the end of the logger's own buffer, or far past it, are written whole
// and quoted as ever, an escape or a list item across the buffer's end included.
TEST(LongLine, WrittenWholeAtAndPastTheLineBuffer) {
  const int fd = ::memfd_create("vantrel-log-test", 0);
  ASSERT_GE(fd, 0);
  SetOutput(fd);
  std::vector<std::string> expected;
  const auto add = [&](std::string_view message, Fields fields) {
    std::string l = line(Level::Info, message, fields);
    l.pop_back();
    expected.push_back(l.substr(20));
  };
  for (std::size_t n = 8150; n < 8180; ++n) {
    const std::string text = std::string(n, 'p') + "\t\xff";
    const std::array<std::string, 2> list = {std::string(n, 'q'), "x\ty"};
    Info("long", {{"pad", text}});
    add("long", {{"pad", text}});
    Info("list", {{"ids", std::span<const std::string>(list)}});
    add("list", {{"ids", std::span<const std::string>(list)}});
  }
  const std::string far(100'000, 'f');
  Prepare(Level::Info, "prepared", {{"far", far}}).Write();
  add("prepared", {{"far", far}});
  SetOutput(2);
  const std::vector<std::string> lines = linesOf(fd);
  ::close(fd);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(hasClockPrefix(lines[i])) << i;
    ASSERT_EQ(lines[i].substr(20), expected[i]) << i;
  }
}

// With the address space capped just above what the process maps, a line that needs the heap
// cannot have it. The logger must neither throw nor abort: a line too long for its own buffer
// is written cut at the buffer's end, a prepared one it has no room to keep is dropped, and
// short lines are written as ever. Run in a child process, which the cap would otherwise outlive.
TEST(OutOfMemory, LongLinesAreCutOrDroppedShortOnesWritten) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve the address space themselves";
#endif
  const std::string huge(64 << 20, 'p');
  std::size_t mappedKiB = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string l; std::getline(status, l);) {
      if (l.starts_with("VmSize:")) mappedKiB = std::stoul(l.substr(7));
    }
  }
  ASSERT_GT(mappedKiB, 0u);
  const int fd = ::memfd_create("vantrel-log-test", 0);
  ASSERT_GE(fd, 0);
  SetOutput(fd);
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit cap{};
    ::getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = (mappedKiB + 1024) * 1024;
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
    Info("long", {{"pad", huge}});
    Prepare(Level::Info, "prepared", {{"pad", huge}}).Write();
    Warn("short", {{"error", "std::bad_alloc"}, {"n", 1}});
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  SetOutput(2);
  const std::vector<std::string> lines = linesOf(fd);
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size() + 1, 8192u);  // the buffer, the line feed included
  EXPECT_EQ(lines[0].substr(20), ("INFO long pad=" + huge).substr(0, 8191 - 20));
  EXPECT_EQ(lines[1].substr(20), "WARN short error=std::bad_alloc n=1");
}

TEST(ParseLevel, LowerCaseNamesOnly) {
  EXPECT_EQ(ParseLevel("debug"), Level::Debug);
  EXPECT_EQ(ParseLevel("info"), Level::Info);
  EXPECT_EQ(ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(ParseLevel("error"), Level::Error);
  for (std::string_view refused : {"", "DEBUG", "Info", "warning", "err", " info", "info "}) {
    EXPECT_EQ(ParseLevel(refused), std::nullopt) << refused;
  }
  // Lowest level first: the option's help text and the refusal list read in this order.
  ASSERT_EQ(LevelNames().size(), 4u);
  for (std::size_t i = 0; i < LevelNames().size(); ++i) {
    EXPECT_EQ(ParseLevel(LevelNames()[i]), static_cast<Level>(i)) << LevelNames()[i];
  }
}

}  // namespace
}  // namespace vantrel::log
