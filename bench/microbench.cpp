// Micro-benchmarks of the pieces every report and every dashboard row pass through.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/api/api.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/state/state.hpp"
#include "internal/stats/stats.hpp"
#include "internal/store/store.hpp"
#include "platform/html/writer.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/timeutil/time.hpp"
#include "views/agent_detail/agent_detail.hpp"
#include "views/components/components.hpp"
#include "views/dashboard/dashboard.hpp"

namespace {

using namespace vantrel;

constexpr std::string_view sampleReport =
    R"({"cpu_usage":42.5,"ram_usage":8123456789,"ram_total":17179869184,"disk_usage":123456789012,)"
    R"("disk_total":512110190592,"timestamp":"2026-01-02T03:04:05.123456789Z","hostname":"web-a001.rack-12.example"})";

store::AgentStats sampleAgent() {
  return store::AgentStats{.ID = "agent-123456",
                           .Hostname = "web-a001.rack-12.example",
                           .CPUUsage = 42.517,
                           .RAMUsage = 8123456789,
                           .RAMTotal = 17179869184,
                           .DiskUsage = 123456789012,
                           .DiskTotal = 512110190592,
                           .LastSeen = timeutil::Time::Now()};
}

void BM_DecodeReport(benchmark::State& state) {
  for (auto _ : state) {
    Result<stats::Stats> s = stats::Decode(sampleReport);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleReport.size()));
}
BENCHMARK(BM_DecodeReport);

void BM_EncodeReport(benchmark::State& state) {
  Result<stats::Stats> s = stats::Decode(sampleReport);
  for (auto _ : state) {
    Result<std::string> out = stats::Encode(*s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeReport);

void BM_AgentJSON(benchmark::State& state) {
  const store::AgentStats agent = sampleAgent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    api::AppendAgentJSON(out, agent);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AgentJSON);

// One agent's line of the registry's file, written and read back.
void BM_StateRecord(benchmark::State& state) {
  const store::AgentStats agent = sampleAgent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    state::AppendRecord(out, agent);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StateRecord);

void BM_StateDecodeRecord(benchmark::State& state) {
  std::string line;
  state::AppendRecord(line, sampleAgent());
  line.pop_back();
  for (auto _ : state) {
    Result<store::AgentStats> a = state::DecodeRecord(line);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_StateDecodeRecord);

void BM_JSONString(benchmark::State& state) {
  constexpr std::string_view text = "web-a001.rack-12.example <main> & \"backup\"";
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JSONString);

void BM_LogAppendLine(benchmark::State& state) {
  const timeutil::Time now = timeutil::Time::Now();
  std::string out;
  for (auto _ : state) {
    out.clear();
    log::AppendLine(out, now, log::Level::Debug, "Agent stats updated",
                    {{"agentID", "agent-123456"}, {"hostname", "web-a001.rack-12.example"}, {"cpu", 42.517}});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LogAppendLine);

// The whole DEBUG line as the report handler writes it, clock and write(2) to /dev/null included.
void BM_LogWrite(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  log::SetOutput(fd);
  log::SetLevel(log::Level::Debug);
  for (auto _ : state) {
    log::Debug("Agent stats updated",
               {{"agentID", "agent-123456"}, {"hostname", "web-a001.rack-12.example"}, {"cpu", 42.517}});
  }
  log::SetOutput(2);
  ::close(fd);
}
BENCHMARK(BM_LogWrite)->ThreadRange(1, 8)->UseRealTime();

// The registry's line: formatted ahead by Prepare, written later (as under its lock).
void BM_LogPrepareWrite(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  log::SetOutput(fd);
  log::SetLevel(log::Level::Debug);
  for (auto _ : state) {
    const log::Prepared line = log::Prepare(
        log::Level::Debug, "Agent stats updated",
        {{"agentID", "agent-123456"}, {"hostname", "web-a001.rack-12.example"}, {"cpu", 42.517}});
    line.Write();
  }
  log::SetOutput(2);
  ::close(fd);
}
BENCHMARK(BM_LogPrepareWrite)->ThreadRange(1, 8)->UseRealTime();

// A DEBUG line below the level, as every report's lines are at -log-level info.
void BM_LogDebugBelowLevel(benchmark::State& state) {
  log::SetLevel(log::Level::Info);
  for (auto _ : state) {
    log::Debug("Agent stats updated",
               {{"agentID", "agent-123456"}, {"hostname", "web-a001.rack-12.example"}, {"cpu", 42.517}});
  }
  log::SetLevel(log::Level::Debug);
}
BENCHMARK(BM_LogDebugBelowLevel);

void BM_DashboardRow(benchmark::State& state) {
  const html::Component row =
      views::dashboard::AgentRow("agent-123456", "web-a001.rack-12.example", 42.517, 8123456789, 17179869184,
                                 123456789012, 512110190592, timeutil::Time::Now(), timeutil::Time::Now());
  std::size_t bytes = 0;
  html::Writer w([&](std::string_view chunk) -> Status {
    bytes += chunk.size();
    return {};
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(row.Render(w));
  }
  (void)w.Flush();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DashboardRow);

// A whole dashboard of 10,000 agents from a registry filled by reports, into a sink that
// copies each piece into a response-sized buffer as the HTTP layer does.
void BM_Dashboard10k(benchmark::State& state) {
  log::SetLevel(log::Level::Info);
  auto registry = store::Store::New();
  stats::Stats report;
  report.CPUUsage = 42.517;
  report.RAMUsage = 8123456789;
  report.RAMTotal = 17179869184;
  report.DiskUsage = 123456789012;
  report.DiskTotal = 512110190592;
  report.Hostname = "web-a001.rack-12.example";
  for (int i = 0; i < 10000; ++i) {
    if (!registry->UpdateAgent("agent-" + std::to_string(i), report)) std::abort();
  }
  std::string response;
  response.reserve(1 << 16);
  std::size_t bytes = 0;
  for (auto _ : state) {
    html::Writer w([&](std::string_view chunk) -> Status {
      if (response.size() + chunk.size() > (1 << 16)) response.clear();
      response.append(chunk);
      bytes += chunk.size();
      return {};
    });
    benchmark::DoNotOptimize(
        views::dashboard::Dashboard(registry->GetAllAgents(), {}, timeutil::Time::Now()).Render(w));
    (void)w.Flush();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  log::SetLevel(log::Level::Debug);
}
BENCHMARK(BM_Dashboard10k);

// One agent's whole page, frame included, as its request renders it.
void BM_AgentDetailPage(benchmark::State& state) {
  const timeutil::Time now = timeutil::Time::Now();
  const html::Component page =
      views::agent_detail::AgentDetail(std::make_shared<const store::AgentStats>(sampleAgent()), now);
  std::size_t bytes = 0;
  html::Writer w([&](std::string_view chunk) -> Status {
    bytes += chunk.size();
    return {};
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(page.Render(w));
  }
  (void)w.Flush();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AgentDetailPage);

void BM_FormatBytes(benchmark::State& state) {
  std::string out;
  std::uint64_t n = 512110190592;
  for (auto _ : state) {
    out.clear();
    views::components::AppendFormatBytes(out, n);
    benchmark::DoNotOptimize(out.data());
    n ^= 0x5a5a;
  }
}
BENCHMARK(BM_FormatBytes);

// Percentages as both pages and the figures' tests write them, one and two decimals.
void BM_AppendFixed(benchmark::State& state) {
  std::string out;
  double v = 42.517;
  for (auto _ : state) {
    out.clear();
    text::AppendFixed(out, v, 1);
    text::AppendFixed(out, v, 2);
    benchmark::DoNotOptimize(out.data());
    v += 0.37;
    if (v > 100) v -= 100;
  }
}
BENCHMARK(BM_AppendFixed);

// The page writer's own cost: short markup and values, a few of them escaped, into a sink that
// only counts.
void BM_WriterPieces(benchmark::State& state) {
  std::size_t bytes = 0;
  html::Writer w([&](std::string_view chunk) -> Status {
    bytes += chunk.size();
    return {};
  });
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      w.Raw("<td class=\"host\">");
      w.Text("web-a001.rack-12.example");
      w.Raw("</td><td>");
      w.Text(i == 0 ? "a <b> & \"c\"" : "42.5%");
      w.Raw("</td>");
    }
  }
  (void)w.Flush();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriterPieces);

// The metrics answer for 10,000 agents into a sink that copies each piece into a
// response-sized buffer, as for the dashboard.
void BM_Exposition10k(benchmark::State& state) {
  std::vector<store::AgentRef> agents;
  for (int i = 0; i < 10000; ++i) {
    store::AgentStats a = sampleAgent();
    a.ID = "agent-" + std::to_string(i);
    agents.push_back(std::make_shared<const store::AgentStats>(std::move(a)));
  }
  metrics::Server server;
  server.Version = "0.1.0";
  std::string response;
  response.reserve(1 << 16);
  std::size_t bytes = 0;
  const timeutil::Time now = timeutil::Time::Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        metrics::WriteExposition(agents, {}, server, now, [&](std::string_view chunk) -> Status {
          if (response.size() + chunk.size() > (1 << 16)) response.clear();
          response.append(chunk);
          bytes += chunk.size();
          return {};
        }));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Exposition10k);

}  // namespace

BENCHMARK_MAIN();
