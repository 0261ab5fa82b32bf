#include "platform/log/flood.hpp"

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/log/log_capture_test.hpp"

namespace vantrel::log {
namespace {

using internal::FloodGate;
using Verdict = FloodGate::Verdict;

// Each window lets FloodLines lines of a text through; its held-back count is told once the
// window is over, and other texts are counted apart.
TEST(FloodGate, CountsEachTextInWindowsOfASecond) {
  FloodGate gate;
  std::array<FloodGate::Due, FloodGate::Slots> due{};
  bool pending = false;
  for (std::uint64_t i = 0; i < FloodLines; ++i) {
    ASSERT_EQ(gate.Admit("Agent not found", 1000 + static_cast<std::int64_t>(i)), Verdict::Write) << i;
  }
  EXPECT_EQ(gate.Admit("Agent not found", 1500), Verdict::FirstHeld);
  EXPECT_EQ(gate.Admit("Agent not found", 1600), Verdict::Hold);
  EXPECT_EQ(gate.Admit("Agent not found", 1999), Verdict::Hold);
  EXPECT_EQ(gate.Admit("Login failed - invalid credentials", 1999), Verdict::Write);

  EXPECT_EQ(gate.TakeDue(1999, due, pending), 0U);
  EXPECT_TRUE(pending);
  ASSERT_EQ(gate.TakeDue(2000, due, pending), 1U);
  EXPECT_FALSE(pending);
  EXPECT_EQ(due[0].Message(), "Agent not found");
  EXPECT_EQ(due[0].count, 3U);
  EXPECT_EQ(gate.TakeDue(2500, due, pending), 0U);

  // A line after the window starts the next one; what the last window held back is told once.
  for (std::uint64_t i = 0; i < FloodLines; ++i) {
    ASSERT_EQ(gate.Admit("Agent not found", 3000), Verdict::Write);
  }
  EXPECT_EQ(gate.Admit("Agent not found", 3000), Verdict::FirstHeld);
  EXPECT_EQ(gate.Admit("Agent not found", 4000), Verdict::Write);
  ASSERT_EQ(gate.TakeDue(4000, due, pending), 1U);
  EXPECT_EQ(due[0].count, 1U);
  EXPECT_FALSE(pending);
}

TEST(FloodGate, NewTextsPassOnceTheTableIsFull) {
  FloodGate gate;
  for (std::size_t i = 0; i < FloodGate::Slots; ++i) {
    (void)gate.Admit("text " + std::to_string(i), 0);
  }
  for (std::uint64_t i = 0; i < 3 * FloodLines; ++i) {
    ASSERT_EQ(gate.Admit("one text too many", 0), Verdict::Write);
  }
  for (std::uint64_t i = 1; i < FloodLines; ++i) {
    ASSERT_EQ(gate.Admit("text 7", 0), Verdict::Write);
  }
  EXPECT_EQ(gate.Admit("text 7", 0), Verdict::FirstHeld);
}

// Through the logger: inside a request the first lines of a burst are written exactly, the rest
// are counted in summaries; outside a request, and below WARN, every line is written.
TEST(RequestScope, BoundsRequestLinesAndSummarisesTheRest) {
  testing::LogCapture capture;
  constexpr int burst = 500;
  {
    const RequestScope request;
    for (int i = 0; i < burst; ++i) {
      Warn("Invalid request body in stats report", {{"agentID", "a"}, {"n", i}});
      Info("Stats report processed", {{"n", i}});
    }
  }
  for (int i = 0; i < 30; ++i) {
    Warn("Connection limit reached, closing idle connections", {{"n", i}});
  }

  std::uint64_t summarised = 0;
  std::map<std::string, int> counts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::string> lines;
  while (true) {
    lines = capture.Lines();
    summarised = 0;
    counts.clear();
    for (const std::string& line : lines) {
      if (line.starts_with("WARN Log lines suppressed ")) {
        EXPECT_NE(line.find(R"(message="Invalid request body in stats report")"), std::string::npos) << line;
        summarised += std::stoull(line.substr(line.find("count=") + 6));
      } else {
        ++counts[line.substr(0, line.find(" n=") == std::string::npos ? line.size() : line.find(" n="))];
      }
    }
    const int written = counts["WARN Invalid request body in stats report agentID=a"];
    if (summarised + static_cast<std::uint64_t>(written) == burst ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int written = counts["WARN Invalid request body in stats report agentID=a"];
  EXPECT_GE(written, static_cast<int>(FloodLines));
  EXPECT_LE(written, static_cast<int>(2 * FloodLines));  // the burst may straddle two windows
  EXPECT_EQ(summarised + static_cast<std::uint64_t>(written), static_cast<std::uint64_t>(burst));
  EXPECT_EQ(counts["INFO Stats report processed"], burst);
  EXPECT_EQ(counts["WARN Connection limit reached, closing idle connections"], 30);
  // The first lines of the burst are written as they came.
  std::vector<std::string> first;
  for (const std::string& line : lines) {
    if (line.starts_with("WARN Invalid request body")) {
      first.push_back(line);
    }
  }
  ASSERT_GE(first.size(), 3U);
  EXPECT_EQ(first[0], "WARN Invalid request body in stats report agentID=a n=0");
  EXPECT_EQ(first[2], "WARN Invalid request body in stats report agentID=a n=2");
}

}  // namespace
}  // namespace vantrel::log
