/*
 * Checks the collector's figures against known input by calling detail::collect with a substitute
 * Env. KernelDir supplies a temporary directory holding hand-written stat and meminfo text, and
 * its Wait hook rewrites stat between the two CPU samples, so a window passes without sleeping and
 * has an exact expected result. Other tests read the live /proc, where values move and mostly
 * bounds can be asserted. HOST_PROC is state shared by the whole process, so the tests that set it
 * unset it again before they end.
 */
#include "internal/stats/collector.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "platform/timeutil/time.hpp"

namespace vantrel::stats {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Converts meminfo's kB to the bytes that Stats carries: 800 kB becomes 819200.
constexpr std::uint64_t KB = 1024;

// A kernel directory of our own, removed with the test.
class KernelDir {
 public:
  KernelDir() {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string rather
    // than a literal.
    std::string pattern = (fs::temp_directory_path() / "vantrel-kernel-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~KernelDir() { fs::remove_all(path_); }

  const std::string& Path() const { return path_; }

  // Put writes a file, or removes it for nullopt.
  void Put(const std::string& name, const std::optional<std::string>& content) const {
    // Removing a file that was never written is no error, so a case can start with nullopt in a
    // fresh directory.
    if (!content) {
      fs::remove(fs::path(path_) / name);
      return;
    }
    // The temporary stream truncates an older file and is closed at the end of this statement, so
    // the content is on disk before the next reading opens it.
    std::ofstream(fs::path(path_) / name) << *content;
  }

  // EnvWith samples statA, then writes statB during the window.
  detail::Env EnvWith(std::optional<std::string> statB, std::string diskPath = "/") const {
    // Both lambdas hold this, so the KernelDir must outlive the Env; statB is copied into the
    // closure. Files stays null, which means no descriptor is kept. The hook leaves statB in
    // place, so a second collection with the same Env starts from statB unless stat is written
    // again.
    return detail::Env{
        .KernelDir = [this] { return path_; },
        .Wait = [this, statB] { Put("stat", statB); },
        .DiskPath = std::move(diskPath),
    };
  }

 private:
  std::string path_;
};

// Used memory is 800 − 200 − 50 − 300 − 30 = 220 kB. MemAvailable is a decoy: a calculation based
// on it would give 200.
const std::string meminfoText =
    "MemTotal:         800 kB\n"
    "MemFree:          200 kB\n"
    "MemAvailable:     600 kB\n"
    "Buffers:           50 kB\n"
    "Cached:           300 kB\n"
    "SwapCached:         0 kB\n"
    "SReclaimable:      30 kB\n";

struct CPUCase {
  const char* name;
  std::optional<std::string> statA, statB;  // nullopt: no "stat" file
  // Compared only when wantError is empty.
  double want;
  const char* wantError;  // non-empty: Collect fails with exactly this
};

TEST(CollectorTest, CPUFromTwoSamples) {
  // In the worked example the first sample totals 100 with 83 idle (80 + 3 iowait), so 17 busy;
  // the second totals 120 with 93 idle, so 27 busy. Busy grew by 10 of 20, giving 50. In the
  // clamped case busy grows by 20 while the total grows by 10, and the raw 200 is cut to 100.
  // Field counts in the names include the "cpu" label, so "exactly 8 fields" has seven numbers and
  // lacks steal.
  const CPUCase cases[] = {
      {"worked example", "cpu  10 0 5 80 3 1 1 0 0 0", "cpu  16 0 8 89 4 2 1 0 0 0", 50, ""},
      {"only first line counts", "cpu  10 0 5 80 3 1 1 0 0 0\ncpu0 1 1 1 1 1 1 1 1 1 1\n",
       "cpu  16 0 8 89 4 2 1 0 0 0\ncpu0 900 0 0 0 0 0 0 0 0 0\n", 50, ""},
      {"unchanged", "cpu  10 0 5 80 3 1 1 0 0 0", "cpu  10 0 5 80 3 1 1 0 0 0", 0, ""},
      {"busy grew, total did not", "cpu  10 0 5 80 3 1 1 0 0 0", "cpu  15 0 5 75 3 1 1 0 0 0", 100, ""},
      {"only steal grew", "cpu  10 0 5 80 3 1 1 0 0 0", "cpu  10 0 5 80 3 1 1 7 0 0", 100, ""},
      {"only iowait grew", "cpu  10 0 5 80 3 1 1 0 0 0", "cpu  10 0 5 80 9 1 1 0 0 0", 0, ""},
      {"only guest grew", "cpu  10 0 5 80 3 1 1 0 2 2", "cpu  10 0 5 80 3 1 1 0 9 9", 0, ""},
      {"guest counts in neither", "cpu  10 0 5 80 3 1 1 0 0 0", "cpu  20 0 5 90 3 1 1 0 10 0", 50, ""},
      {"idle ran backwards: clamped", "cpu  10 0 5 80 3 1 1 0 0 0", "cpu  30 0 5 70 3 1 1 0 0 0", 100, ""},
      {"exactly 8 fields", "cpu 10 0 5 80 3 1 1", "cpu 16 0 8 89 4 2 1", 50, ""},
      {"fractional counters", "cpu 10.5 0 5 80 3 1 1", "cpu 16.5 0 8 89 4 2 1", 50, ""},
      {"7 fields", "cpu 10 0 5 80 3 1", "cpu 16 0 8 89 4 2", 0, ""},
      {"not a cpu line", "intr 10 0 5 80 3 1 1 0 0 0", "intr 16 0 8 89 4 2 1 0 0 0", 0, ""},
      {"unparsable field", "cpu 10 0 5x 80 3 1 1", "cpu 16 0 8x 89 4 2 1", 0, ""},
      {"non-finite field", "cpu 10 0 nan 80 3 1 1", "cpu 16 0 inf 89 4 2 1", 0, ""},
      {"empty file", "", "", 0, ""},
      {"no stat file", std::nullopt, std::nullopt, 0, ""},
      {"second sample unparsable", "cpu 10 0 5 80 3 1 1", "cpu 16 0 - 89 4 2 1", 0,
       "received two CPU counts: 1 != 0"},
      {"first sample too short", "cpu 10", "cpu 16 0 8 89 4 2 1", 0, "received two CPU counts: 0 != 1"},
      {"stat appears during the window", std::nullopt, "cpu 16 0 8 89 4 2 1", 0,
       "received two CPU counts: 0 != 1"},
  };
  for (const CPUCase& c : cases) {
    SCOPED_TRACE(c.name);
    KernelDir dir;
    dir.Put("stat", c.statA);
    dir.Put("meminfo", meminfoText);
    const Result<Stats> got = detail::collect("h", dir.EnvWith(c.statB));
    if (*c.wantError != '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Exact comparison of doubles works here because 0, 50 and 100 are all representable without
    // rounding.
    EXPECT_EQ(got->CPUUsage, c.want);
  }
}

struct MemoryCase {
  const char* name;
  std::optional<std::string> meminfo;
  // In bytes, and not compared when wantError is set.
  std::uint64_t wantTotal, wantUsed;
  const char* wantError;  // non-empty: Collect fails with a message containing this
};

TEST(CollectorTest, MemoryFromMeminfo) {
  // A value without a unit is still taken as kB. Where the parts exceed the total, 60 + 60 against
  // 100, the result must be 0 and not a wrapped unsigned difference. The last value fits 64 bits
  // by itself but overflows once multiplied by 1024, so it has to fail as well.
  const MemoryCase cases[] = {
      {"worked example", meminfoText, 800 * KB, 220 * KB, ""},
      {"no SReclaimable", "MemTotal: 800 kB\nMemFree: 200 kB\nBuffers: 50 kB\nCached: 300 kB\n", 800 * KB,
       250 * KB, ""},
      {"lines with no or two colons skipped",
       "MemTotal: 800 kB\nMemFree 100 kB\nMemFree: 1:2 kB\nCached: 300 kB\n", 800 * KB, 500 * KB, ""},
      {"later duplicate wins", "MemTotal: 100 kB\nMemFree: 200 kB\nMemTotal: 800 kB\n", 800 * KB, 600 * KB,
       ""},
      {"spaces around key and value, no unit", "  MemTotal  :   800\n", 800 * KB, 800 * KB, ""},
      {"no trailing line feed", "MemTotal: 8 kB", 8 * KB, 8 * KB, ""},
      {"unknown keys not parsed", "MemTotal: 8 kB\nHugePages: many\n", 8 * KB, 8 * KB, ""},
      {"parts above total: nothing used", "MemTotal: 100 kB\nMemFree: 60 kB\nCached: 60 kB\n", 100 * KB, 0,
       ""},
      {"no meminfo file", std::nullopt, 0, 0, ""},
      {"letters in a value", "MemTotal: 12x kB\n", 0, 0, "\"12x\""},
      {"negative value", "MemFree: -5 kB\n", 0, 0, "\"-5\""},
      {"empty value", "Buffers:\n", 0, 0, "\"\""},
      {"byte count beyond 64 bits", "MemTotal: 18446744073709551615 kB\n", 0, 0, "\"18446744073709551615\""},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    KernelDir dir;
    dir.Put("stat", "cpu 1 2 3 4 5 6 7");
    dir.Put("meminfo", c.meminfo);
    // Identical stat samples make the CPU reading succeed with 0, leaving meminfo as the input
    // that decides the outcome.
    const Result<Stats> got = detail::collect("h", dir.EnvWith("cpu 1 2 3 4 5 6 7"));
    if (*c.wantError != '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Message().find(c.wantError), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->RAMTotal, c.wantTotal);
    EXPECT_EQ(got->RAMUsage, c.wantUsed);
  }
}

TEST(CollectorTest, FirstFailingReadingEndsTheCollection) {
  // All three readings start out broken and are repaired one at a time, so each error message
  // shows which reading ran first.
  KernelDir dir;
  dir.Put("stat", "cpu 1 2 3 4 5 6 7");
  dir.Put("meminfo", "MemTotal: lots\n");

  // CPU fails before memory and disk are looked at.
  Result<Stats> got = detail::collect("h", dir.EnvWith("cpu", "/no/such/dir"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "received two CPU counts: 1 != 0");

  // Memory fails before the disk is looked at.
  dir.Put("stat", "cpu 1 2 3 4 5 6 7");
  // The previous window left a bare "cpu" in stat, which is why the file was written again;
  // otherwise the CPU reading would fail first once more.
  got = detail::collect("h", dir.EnvWith("cpu 1 2 3 4 5 6 7", "/no/such/dir"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("\"lots\""), std::string::npos) << got.error().Message();

  dir.Put("meminfo", meminfoText);
  got = detail::collect("h", dir.EnvWith("cpu 1 2 3 4 5 6 7", "/no/such/dir"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "statfs /no/such/dir: No such file or directory");
}

TEST(CollectorTest, TimestampTakenAfterTheReadings) {
  KernelDir dir;
  dir.Put("stat", "cpu 1 2 3 4 5 6 7");
  dir.Put("meminfo", meminfoText);
  timeutil::Time windowEnd;
  detail::Env env = dir.EnvWith("cpu 1 2 3 4 5 6 7");
  // Replaces the hook that rewrites stat, so both samples see the same file. The time is noted as
  // the window's last act: a timestamp taken before the window would be at least 5 ms too early.
  env.Wait = [&windowEnd] {
    std::this_thread::sleep_for(5ms);
    windowEnd = timeutil::Time::Now();
  };
  const Result<Stats> got = detail::collect("web-1", env);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Equality is accepted, since two clock readings in quick succession may coincide.
  EXPECT_FALSE(got->Timestamp.Before(windowEnd));
  EXPECT_EQ(got->Hostname, "web-1");
}

TEST(CollectorTest, KernelDirFollowsHostProcAtEveryLookup) {
  // Built once, before the variable changes, so the loop proves that KernelDir looks it up at each
  // call instead of remembering the first answer.
  const detail::Env env = detail::ProcessEnv();
  struct {
    const char* hostProc;  // nullptr: unset
    const char* want;
  } cases[] = {{nullptr, "/proc"}, {"/host/proc", "/host/proc"}, {"", "/proc"}, {"/x", "/x"}};
  for (const auto& c : cases) {
    if (c.hostProc == nullptr) {
      ::unsetenv("HOST_PROC");
    } else {
      ::setenv("HOST_PROC", c.hostProc, 1);
    }
    EXPECT_EQ(env.KernelDir(), c.want) << (c.hostProc ? c.hostProc : "(unset)");
  }
  ::unsetenv("HOST_PROC");
}

// Declared ahead of its definition because the next test needs it as a reference value read
// independently of the collector.
std::uint64_t procMemTotal();

// Kept descriptors: procfs files are read through them and generate fresh figures each time;
// files elsewhere are opened at every reading, so one replaced between readings is seen.
TEST(CollectorTest, KeepsOnlyProcfsFilesOpen) {
  detail::KernelFiles files;
  const detail::Env proc{
      .KernelDir = [] { return std::string("/proc"); },
      // Busy for a while, so the second sample of the kept /proc/stat must have moved on.
      .Wait =
          [] {
            // A sleep would not do: on an idle host the busy counters might not advance, and the
            // usage would be 0.
            const auto end = std::chrono::steady_clock::now() + 200ms;
            while (std::chrono::steady_clock::now() < end) {
            }
          },
      .DiskPath = "/",
      .Files = &files,
  };
  // The first round opens the files and hands them over; the second begins with descriptors
  // already kept.
  for (int round = 0; round < 2; ++round) {
    const Result<Stats> got = detail::collect("h", proc);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // A kept descriptor that returned old text would make the samples equal and the usage 0.
    EXPECT_GT(got->CPUUsage, 0) << "round " << round;
    EXPECT_EQ(got->RAMTotal, procMemTotal());
  }
  // Find is called without holding mu, which works here because no other thread uses files. Two
  // paths are below MaxKept, so neither has been given up.
  EXPECT_GE(files.Find("/proc/stat"), 0);
  EXPECT_GE(files.Find("/proc/meminfo"), 0);

  KernelDir dir;
  dir.Put("stat", "cpu  10 0 5 80 3 1 1 0 0 0\n");
  dir.Put("meminfo", meminfoText);
  detail::Env copy = dir.EnvWith("cpu  16 0 8 89 4 2 1 0 0 0\n");
  copy.Files = &files;
  ASSERT_TRUE(detail::collect("h", copy).has_value());
  EXPECT_EQ(files.Find(dir.Path() + "/meminfo"), -1);
  // A new file renamed over the old one, as a copying tool would install it.
  std::ofstream(fs::path(dir.Path()) / "meminfo.new") << "MemTotal: 900 kB\nMemFree: 900 kB\n";
  // The rename puts a different file under the same name. A descriptor kept from the collection
  // before would still read the old one and report 800 kB.
  fs::rename(fs::path(dir.Path()) / "meminfo.new", fs::path(dir.Path()) / "meminfo");
  const Result<Stats> got = detail::collect("h", copy);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->RAMTotal, 900 * KB);
}

// The two tests below run the real one-second window.

TEST(CollectorTest, CollectReadsHostProcButMeasuresRoot) {
  KernelDir dir;
  dir.Put("stat", "cpu  10 0 5 80 3 1 1 0 0 0\n");
  dir.Put("meminfo", meminfoText);
  ::setenv("HOST_PROC", dir.Path().c_str(), 1);
  const auto start = timeutil::Time::Now();
  const Result<Stats> got = Collector::New().Collect("db");
  ::unsetenv("HOST_PROC");

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Nothing rewrites stat during this window, so the two samples are equal.
  EXPECT_EQ(got->CPUUsage, 0);
  EXPECT_EQ(got->RAMTotal, 800 * KB);
  EXPECT_EQ(got->RAMUsage, 220 * KB);
  // The disk figures come from the real "/", whatever HOST_PROC says, so their exact values are
  // unknown here.
  EXPECT_GT(got->DiskTotal, 0u);
  EXPECT_GT(got->DiskUsage, 0u);
  EXPECT_GE(got->Timestamp.Sub(start), 1s);
  EXPECT_EQ(got->Hostname, "db");
}

std::uint64_t procMemTotal() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  // Each pass takes a key and its number, then ignore drops the rest of the line. Without that,
  // "kB" would be read as the next key and the following key would fail as a number, ending the
  // loop. Returns 0 when MemTotal is not reached.
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb * KB;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

TEST(CollectorTest, RealProcSmoke) {
  ::unsetenv("HOST_PROC");
  const Result<Stats> got = Collector::New().Collect("self");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_GE(got->CPUUsage, 0);
  EXPECT_LE(got->CPUUsage, 100);
  // Total memory normally stays constant, so two separate reads can be compared exactly; usage
  // changes between reads and gets bounds instead.
  EXPECT_EQ(got->RAMTotal, procMemTotal());
  EXPECT_GT(got->RAMUsage, 0u);
  EXPECT_LT(got->RAMUsage, got->RAMTotal);
  EXPECT_GT(got->DiskTotal, 0u);
  EXPECT_LE(got->DiskUsage, got->DiskTotal);
}

}  // namespace
}  // namespace vantrel::stats
