/*
 * Turns snapshots of agents, deletions and server figures into Prometheus text, line by line, in
 * the buffer of a text::Writer. The helpers append to one shared string and never send; the main
 * function alone decides, at line ends, when the buffer goes to the sink. The per-agent gauges
 * come from a table that is walked family by family, because the format wants the samples of one
 * family together under its header. Label text from outside passes through one escaping routine,
 * whose result also decides whether an ID needs a second label in hex.
 */
#include "internal/metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/strconv/strconv.hpp"
#include "platform/text/text.hpp"
#include "platform/text/writer.hpp"
#include "views/components/components.hpp"

namespace vantrel::metrics {
namespace {

// appendFloat writes the shortest exact form; the text format reads exponents, NaN and ±Inf.
void appendFloat(std::string& out, double v) { strconv::AppendFloat(out, v, strconv::FloatStyle::General); }

// appendUnixSeconds writes a wall-clock instant as seconds with up to nine fraction digits,
// exactly rather than through a double.
void appendUnixSeconds(std::string& out, std::int64_t nanos) {
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t fraction = nanos % 1'000'000'000;
  if (fraction < 0) {
    seconds -= 1;
    fraction += 1'000'000'000;
  }
  if (seconds < 0) {
    out.push_back('-');
    strconv::AppendInt(out, static_cast<std::uint64_t>(-(seconds + 1)) + 1);
  } else {
    strconv::AppendInt(out, static_cast<std::uint64_t>(seconds));
  }
  // Whole seconds are written without a point. The early return also guards the trimming loop
  // below, which needs at least one digit other than zero to stop at.
  if (fraction == 0) {
    return;
  }
  // Nine digits and the terminating NUL, which is never appended.
  char digits[10] = "000000000";
  // Filling from the right keeps the leading zeros: a fraction of 5,000,000 ns gives "005000000",
  // which is trimmed to ".005", not ".5".
  for (int i = 8; i >= 0; --i, fraction /= 10) {
    digits[i] = static_cast<char>('0' + fraction % 10);
  }
  int len = 9;
  // Drops trailing zeros only: 250,000,000 ns is "250000000" and ends as ".25".
  while (digits[len - 1] == '0') {
    --len;
  }
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(len));
}

// Help goes out unescaped, so it must hold no backslash or line feed. The callers pass literals
// that keep to this.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).push_back(' ');
  out.append(help).append("\n# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

// One per-agent gauge: value appends the sample's number only, while the name, labels and line end
// come from the loop in WriteExposition. A plain function pointer is enough because the lambdas
// below capture nothing, which also lets the table be constexpr.
struct AgentFamily {
  std::string_view name;
  std::string_view help;
  void (*value)(std::string& out, const store::AgentStats& a, const timeutil::Time& now);
};

// The table's order is the order of the families in the output, and the whole-text test pins it. A
// new per-agent gauge needs only an entry here, but that test and the expected line counts change
// with it.
constexpr AgentFamily agentFamilies[] = {
    {"vantrel_agent_cpu_usage_ratio", "CPU busy share of the agent's latest report (0 to 1).",
     [](std::string& out, const store::AgentStats& a, const timeutil::Time&) {
       // CPUUsage is a percentage and the family is a ratio: 12.5 is written as 0.125.
       appendFloat(out, a.CPUUsage / 100);
     }},
    {"vantrel_agent_memory_used_bytes", "Memory in use on the agent's host.",
     [](std::string& out, const store::AgentStats& a, const timeutil::Time&) {
       strconv::AppendInt(out, a.RAMUsage);
     }},
    {"vantrel_agent_memory_total_bytes", "Total memory of the agent's host.",
     [](std::string& out, const store::AgentStats& a, const timeutil::Time&) {
       strconv::AppendInt(out, a.RAMTotal);
     }},
    {"vantrel_agent_disk_used_bytes", "Bytes in use on the agent's root file system.",
     [](std::string& out, const store::AgentStats& a, const timeutil::Time&) {
       strconv::AppendInt(out, a.DiskUsage);
     }},
    {"vantrel_agent_disk_total_bytes", "Size of the agent's root file system.",
     [](std::string& out, const store::AgentStats& a, const timeutil::Time&) {
       strconv::AppendInt(out, a.DiskTotal);
     }},
    {"vantrel_agent_last_seen_timestamp_seconds",
     "When the server stored the agent's latest report (Unix time).",
     [](std::string& out, const store::AgentStats& a, const timeutil::Time&) {
       appendUnixSeconds(out, a.LastSeen.UnixNanos());
     }},
    {"vantrel_agent_online", "1 when the agent reported in the last 15 seconds, else 0.",
     [](std::string& out, const store::AgentStats& a, const timeutil::Time& now) {
       // The caller passes the same now for every agent, so all of them are judged at one instant,
       // however long the sink takes.
       out.push_back(views::components::IsAgentOnline(a.LastSeen, now) ? '1' : '0');
     }},
};

// Indexed by ReportCounter::Result, so the order must follow the enum. A result added there
// without a name here would be written with an empty label.
constexpr std::string_view resultNames[ReportCounter::ResultCount] = {"stored", "rejected", "unauthorized",
                                                                      "limited", "busy"};

// appendIDLabels writes the id label and, for an ID that is not valid UTF-8, id_hex (see
// IDHex). The id label reads as the JSON API shows the ID, so IDs that differ only in invalid
// bytes read alike there; their bytes keep them apart as series.
void appendIDLabels(std::string& out, std::string_view id) {
  out.append("id=\"");
  // The call writes the id label in any case; its result only decides whether id_hex follows.
  if (!AppendLabelValue(out, id)) {
    // Closes the id label and opens the next one. The quote after the branch then closes whichever
    // label is open.
    out.append("\",id_hex=\"");
    text::AppendHex(out, id);
  }
  out.push_back('"');
}

// appendAlerts writes the vantrel_alert_* families, one series per target name.
void appendAlerts(std::string& t, const Alerts& alerts) {
  header(t, "vantrel_alert_events_total", "counter", "Alert events raised, by event.");
  // Event names are appended as they are, so they must not need escaping.
  for (const Alerts::Count& c : alerts.Events) {
    t.append("vantrel_alert_events_total{event=\"").append(c.Event).append("\"} ");
    strconv::AppendInt(t, c.Raised);
    t.push_back('\n');
  }
  // Two targets may share a scheme, host and port (a webhook and an Alertmanager behind one
  // proxy): their series would clash, so they are added up.
  std::vector<Alerts::Target> targets;
  // A linear search keeps the targets in the order of their first appearance, so the output order
  // is stable for a given input.
  for (const Alerts::Target& target : alerts.Targets) {
    const auto same = std::find_if(targets.begin(), targets.end(),
                                   [&](const Alerts::Target& t2) { return t2.Name == target.Name; });
    if (same == targets.end()) {
      // A copy, so the sums below leave the caller's figures alone.
      targets.push_back(target);
      continue;
    }
    // Every figure is added up, the queue length too: queues of 7 and 1 under one name show as 8.
    same->Delivered += target.Delivered;
    same->Failed += target.Failed;
    same->Dropped += target.Dropped;
    same->Queued += target.Queued;
  }
  // Writes one sample of a target. The extra argument is ready label text with its leading comma,
  // or empty when target is the only label.
  const auto series = [&t](std::string_view name, const Alerts::Target& target, std::string_view extra,
                           std::uint64_t value) {
    t.append(name).append("{target=\"");
    AppendLabelValue(t, target.Name);
    t.push_back('"');
    t.append(extra).append("} ");
    strconv::AppendInt(t, value);
    t.push_back('\n');
  };
  header(t, "vantrel_alert_deliveries_total", "counter", "Deliveries to an alert target, by result.");
  // The targets are walked again for each family, since samples of different families must not be
  // mixed.
  for (const Alerts::Target& target : targets) {
    series("vantrel_alert_deliveries_total", target, ",result=\"ok\"", target.Delivered);
    series("vantrel_alert_deliveries_total", target, ",result=\"failed\"", target.Failed);
  }
  header(t, "vantrel_alert_events_dropped_total", "counter",
         "Events dropped unsent from an alert target's full queue, oldest first.");
  for (const Alerts::Target& target : targets) {
    series("vantrel_alert_events_dropped_total", target, "", target.Dropped);
  }
  header(t, "vantrel_alert_queue_events", "gauge", "Events waiting for delivery to an alert target.");
  for (const Alerts::Target& target : targets) {
    series("vantrel_alert_queue_events", target, "", target.Queued);
  }
}

}  // namespace

// Uses the same check as appendIDLabels, so the two agree on which IDs get a hex form. The label
// text itself is thrown away; an empty ID counts as valid and gives an empty result.
std::string IDHex(std::string_view id) {
  std::string label;
  std::string hex;
  if (!AppendLabelValue(label, id)) {
    text::AppendHex(hex, id);
  }
  return hex;
}

// Each round copies a plain run, then handles either one escape or one run of high bytes, so value
// shrinks every time and the loop ends. An empty value appends nothing and counts as valid.
bool AppendLabelValue(std::string& out, std::string_view value) {
  bool valid = true;
  while (!value.empty()) {
    // Most IDs and host names are plain ASCII: copy runs that need nothing in one go.
    std::size_t plain = 0;
    while (plain < value.size()) {
      const auto b = static_cast<unsigned char>(value[plain]);
      if (b >= 0x80 || b == '\\' || b == '"' || b == '\n') {
        break;
      }
      ++plain;
    }
    out.append(value.substr(0, plain));
    value.remove_prefix(plain);
    // The value ended in plain bytes; front() below needs at least one byte.
    if (value.empty()) {
      return valid;
    }
    switch (value.front()) {
      case '\\':
        out.append("\\\\");
        value.remove_prefix(1);
        // This continues the outer while loop, not the switch; only a byte from 0x80 up leaves the
        // switch and reaches the code below.
        continue;
      case '"':
        out.append("\\\"");
        value.remove_prefix(1);
        continue;
      case '\n':
        out.append("\\n");
        value.remove_prefix(1);
        continue;
      default:
        break;
    }
    // The bytes from 0x80 up to the next ASCII byte: no UTF-8 sequence spans an ASCII byte.
    std::size_t high = 1;
    while (high < value.size() && static_cast<unsigned char>(value[high]) >= 0x80) {
      ++high;
    }
    const std::string_view run = value.substr(0, high);
    // Once false it stays false, and later runs skip the check. They are still appended in
    // sanitized form, so the label is complete either way.
    valid = valid && text::ValidUTF8(run);
    text::AppendSanitizedUTF8(out, run);
    value.remove_prefix(high);
  }
  return valid;
}

Status WriteExposition(std::span<const store::AgentRef> agents, std::span<const store::Deletion> deletions,
                       const Server& server, const timeutil::Time& now, const text::Sink& sink) {
  // Lines are formatted straight into the writer's buffer, which goes to the sink whole at the
  // first line end where it holds BufferBytes or more.
  text::Writer out(sink, BufferBytes);
  // Everything below appends to the writer's own buffer through this reference; text reaches the
  // sink only through SendIfFull and Flush.
  std::string& t = out.Buffer();
  // Families outside, agents inside: swapping the loops would scatter each family's samples and
  // separate them from their header.
  for (const AgentFamily& family : agentFamilies) {
    header(t, family.name, "gauge", family.help);
    for (const store::AgentRef& agent : agents) {
      t.append(family.name).push_back('{');
      appendIDLabels(t, agent->ID);
      t.append(",hostname=\"");
      // The result can be ignored here: a host name with replaced bytes causes no clash, because
      // the id labels already tell the agents apart.
      AppendLabelValue(t, agent->Hostname);
      t.append("\"} ");
      family.value(t, *agent, now);
      t.push_back('\n');
      // Asked only after a complete line, so a piece never ends in the middle of one. False means
      // the sink has failed, and Outcome carries its error to the caller.
      if (!out.SendIfFull()) {
        return out.Outcome();
      }
    }
  }
  // Without the host name: the record, and with it the name, is gone.
  header(
      t, "vantrel_agent_deleted_timestamp_seconds", "gauge",
      "When the agent's record was deleted (Unix time); shown for an hour, or until the agent reports again.");
  for (const store::Deletion& d : deletions) {
    t.append("vantrel_agent_deleted_timestamp_seconds{");
    appendIDLabels(t, d.ID);
    t.append("} ");
    appendUnixSeconds(t, d.At.UnixNanos());
    t.push_back('\n');
    if (!out.SendIfFull()) {
      return out.Outcome();
    }
  }

  // From here on the text is not sent in between; it stays in the buffer until the final Flush.
  header(t, "vantrel_agents", "gauge", "Agents in the registry.");
  t.append("vantrel_agents ");
  strconv::AppendInt(t, agents.size());
  t.push_back('\n');
  header(t, "vantrel_reports_total", "counter", "Answers of the report route, by result.");
  // Results with a count of zero are written too, so each series exists from the first scrape.
  for (std::size_t i = 0; i < ReportCounter::ResultCount; ++i) {
    t.append("vantrel_reports_total{result=\"").append(resultNames[i]).append("\"} ");
    strconv::AppendInt(t, server.Reports[i]);
    t.push_back('\n');
  }
  header(t, "vantrel_sessions", "gauge", "Operator sessions that are still valid.");
  t.append("vantrel_sessions ");
  strconv::AppendInt(t, server.Sessions);
  t.push_back('\n');
  header(t, "vantrel_http_turn_waits_total", "counter",
         "Requests that waited for a handler stack or for room for their body.");
  t.append("vantrel_http_turn_waits_total ");
  strconv::AppendInt(t, server.TurnWaits);
  t.push_back('\n');
  if (server.Alerts) {
    appendAlerts(t, *server.Alerts);
  }
  header(t, "vantrel_build_info", "gauge", "The server's version, as a label; always 1.");
  t.append("vantrel_build_info{version=\"");
  AppendLabelValue(t, server.Version);
  t.append("\"} 1\n");

  const Process& p = server.Proc;
  // An absent figure leaves out the header as well as the sample, so no family stands there empty.
  if (p.CPUSeconds) {
    header(t, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    t.append("process_cpu_seconds_total ");
    appendFloat(t, *p.CPUSeconds);
    t.push_back('\n');
  }
  const auto gaugeUint = [&](std::string_view name, std::string_view help, std::optional<std::uint64_t> v) {
    if (v) {
      header(t, name, "gauge", help);
      t.append(name).push_back(' ');
      strconv::AppendInt(t, *v);
      t.push_back('\n');
    }
  };
  gaugeUint("process_resident_memory_bytes", "Resident memory size in bytes.", p.ResidentBytes);
  gaugeUint("process_open_fds", "Number of open file descriptors.", p.OpenFDs);
  gaugeUint("process_max_fds", "Maximum number of open file descriptors.", p.MaxFDs);
  if (p.StartTimeSeconds) {
    header(t, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    t.append("process_start_time_seconds ");
    appendFloat(t, *p.StartTimeSeconds);
    t.push_back('\n');
  }
  // Sends what is left in the buffer; its status is the result of the whole exposition.
  return out.Flush();
}

}  // namespace vantrel::metrics
