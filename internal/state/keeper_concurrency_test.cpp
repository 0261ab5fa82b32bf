#include "internal/state/keeper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/state/state.hpp"
#include "platform/log/log_capture_test.hpp"

namespace vantrel::state {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-keeper-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(std::string_view name) const { return (path / name).string(); }
};

stats::Stats report(std::string host) {
  stats::Stats s;
  s.CPUUsage = 1;
  s.Hostname = std::move(host);
  return s;
}

// eventually polls until cond holds, for at most five seconds (sanitizer builds are slow).
template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Lines with the given start, in order.
std::vector<std::string> linesStarting(const testing::LogCapture& logs, std::string_view start) {
  std::vector<std::string> out;
  for (const std::string& l : logs.Lines()) {
    if (l.starts_with(start)) out.push_back(l);
  }
  return out;
}

// FakeWrite counts the writes and what they were given; the first `held` of them wait until
// they are told to give up.
struct FakeWrite {
  struct State {
    std::mutex mu;
    std::size_t held = 0;
    std::vector<std::size_t> agents;  // per write
    std::vector<bool> abandoned;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  Keeper::WriteFunc Func() const {
    return [s = s](const std::string&, const timeutil::Time&, std::span<const store::AgentRef> agents,
                   const std::atomic<bool>& abandon) -> Result<std::uint64_t> {
      std::unique_lock lock(s->mu);
      if (s->agents.size() < s->held) {
        while (!abandon.load()) {
          lock.unlock();
          std::this_thread::sleep_for(1ms);
          lock.lock();
        }
      }
      s->agents.push_back(agents.size());
      s->abandoned.push_back(abandon.load());
      if (abandon.load()) return Fail("abandoned");
      return std::uint64_t{100};
    };
  }
  std::size_t Writes() const {
    std::lock_guard lock(s->mu);
    return s->agents.size();
  }
  void Hold(std::size_t writes) const {
    std::lock_guard lock(s->mu);
    s->held = writes;
  }
};

// A write follows a change, within an interval; without a change there is none, and the file is
// taken to hold the registry as it was at the start.
TEST(KeeperTest, WritesWhenTheRegistryChanged) {
  testing::LogCapture logs;
  auto registry = store::Store::New();
  ASSERT_TRUE(registry->UpdateAgent("before-start", report("h")));
  FakeWrite fake;
  Result<std::unique_ptr<Keeper>> keeper =
      Keeper::Start(*registry, {.path = "/nowhere", .interval = 20ms, .write = fake.Func()});
  ASSERT_TRUE(keeper);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.Writes(), 0u);

  ASSERT_TRUE(registry->UpdateAgent("a", report("h")));
  ASSERT_TRUE(eventually([&] { return fake.Writes() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.Writes(), 1u);
  EXPECT_EQ(fake.s->agents[0], 2u);
  EXPECT_THAT(linesStarting(logs, "DEBUG State file written"),
              ElementsAre(StartsWith("DEBUG State file written path=/nowhere agents=2 bytes=100 took=")));

  registry->DeleteAgent("a");
  ASSERT_TRUE(eventually([&] { return fake.Writes() == 2; }));
  EXPECT_EQ(fake.s->agents[1], 1u);

  // At the stop: nothing changed since, so only an unconditional last write writes.
  EXPECT_TRUE((*keeper)->Finish(false));
  EXPECT_EQ(fake.Writes(), 2u);
  EXPECT_THAT(linesStarting(logs, "INFO State file written"), IsEmpty());
}

TEST(KeeperTest, TheStopWritesOnceMore) {
  testing::LogCapture logs;
  auto registry = store::Store::New();
  FakeWrite fake;
  auto keeper = Keeper::Start(*registry, {.path = "/nowhere", .interval = 1h, .write = fake.Func()});
  ASSERT_TRUE(keeper);
  EXPECT_TRUE((*keeper)->Finish(true));
  EXPECT_EQ(fake.Writes(), 1u);
  EXPECT_THAT(linesStarting(logs, "INFO State file written"),
              ElementsAre(StartsWith("INFO State file written path=/nowhere agents=0 bytes=100 took=")));
}

// A failing write logs one ERROR line for the whole run of failures, is tried again every
// interval, and the write that ends the run says so at INFO.
TEST(KeeperTest, OneErrorPerRunOfFailures) {
  testing::LogCapture logs;
  TempDir dir;
  const std::string path = dir.file("later/registry.state");
  auto registry = store::Store::New();
  auto keeper = Keeper::Start(*registry, {.path = path, .interval = 20ms, .write = Write});
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(registry->UpdateAgent("a", report("h")));
  ASSERT_TRUE(eventually([&] { return !linesStarting(logs, "ERROR").empty(); }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(registry->UpdateAgent("a", report("h" + std::to_string(i))));
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_THAT(linesStarting(logs, "ERROR"),
              ElementsAre("ERROR Failed to write state file path=" + path + " error=\"create " + path +
                          ".tmp: No such file or directory\""));

  fs::create_directory(dir.file("later"));
  ASSERT_TRUE(eventually([&] { return !linesStarting(logs, "INFO State file written").empty(); }));
  Result<std::optional<Loaded>> loaded = Load(path, 0);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->Agents.at(0)->Hostname, "h4");
  EXPECT_EQ(linesStarting(logs, "ERROR").size(), 1u);

  // The last write at a stop reports its own failure, whatever came before.
  fs::remove_all(dir.file("later"));
  const Status last = (*keeper)->Finish(true);
  ASSERT_FALSE(last);
  EXPECT_THAT(last.error().Message(), HasSubstr("No such file or directory"));
  EXPECT_EQ(linesStarting(logs, "ERROR Failed to write state file").size(), 2u);
}

// A periodic write in progress gives way to the stop's, which starts from a fresh snapshot; a
// last write that takes too long is abandoned and its temporary file removed.
TEST(KeeperTest, TheStopAbandonsWhatDoesNotEnd) {
  testing::LogCapture logs;
  TempDir dir;
  const std::string path = dir.file("registry.state");
  auto registry = store::Store::New();
  FakeWrite fake;
  fake.Hold(1);
  auto keeper = Keeper::Start(*registry, {.path = path, .interval = 10ms, .write = fake.Func()});
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(registry->UpdateAgent("a", report("h")));
  std::this_thread::sleep_for(50ms);  // the periodic write is held
  EXPECT_TRUE((*keeper)->Finish(true));
  ASSERT_EQ(fake.Writes(), 2u);
  EXPECT_THAT(fake.s->abandoned, ElementsAre(true, false));
  EXPECT_THAT(linesStarting(logs, "ERROR"), IsEmpty());

  // The last write hangs, as on a disk that stopped answering.
  std::ofstream(TempPath(path)) << "half";
  fake.Hold(100);
  auto stuck =
      Keeper::Start(*registry, {.path = path, .interval = 1h, .finishTimeout = 100ms, .write = fake.Func()});
  ASSERT_TRUE(stuck);
  const Status last = (*stuck)->Finish(true);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "state write timed out");
  EXPECT_FALSE(fs::exists(TempPath(path)));
  EXPECT_THAT(logs.Lines(), Contains("ERROR State write timed out path=" + path + " timeout=100ms"));
  // The hung write, told to give up, ends; the Keeper waits for it as it goes.
  stuck->reset();
  EXPECT_EQ(fake.s->abandoned.back(), true);
}

}  // namespace
}  // namespace vantrel::state
