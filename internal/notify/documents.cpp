/*
 * Turns a batch of alert events into the JSON body of one delivery, in one shape for a webhook and
 * another for Alertmanager. Both builders walk the events in order and write through the JSON
 * writer into a string they return, choosing names and optional fields by the event's kind.
 * Nothing is kept between calls. Each event must carry an agent, since both builders read its ID,
 * host name and last-seen time.
 */
#include "internal/notify/notify.hpp"

#include <algorithm>

#include "platform/json/writer.hpp"

namespace vantrel::notify {
namespace {

bool usage(alert::Kind kind) {
  switch (kind) {
    case alert::Kind::Down:
    case alert::Kind::Up:
    case alert::Kind::Removed:
      return false;
    case alert::Kind::DiskHigh:
    case alert::Kind::DiskOk:
    case alert::Kind::MemoryHigh:
    case alert::Kind::MemoryOk:
      return true;
  }
  return false;
}

// resolves tells whether the event ends an alert rather than raising one.
bool resolves(alert::Kind kind) {
  return kind == alert::Kind::Up || kind == alert::Kind::Removed || kind == alert::Kind::DiskOk ||
         kind == alert::Kind::MemoryOk;
}

// The kinds that raise and end an alert share a name. Alertmanager tells alerts apart by their
// labels, so DiskOk ends what DiskHigh raised only if both yield VantrelDiskHigh.
std::string_view alertName(alert::Kind kind) {
  switch (kind) {
    case alert::Kind::Down:
    case alert::Kind::Up:
    case alert::Kind::Removed:
      return "VantrelAgentDown";
    case alert::Kind::DiskHigh:
    case alert::Kind::DiskOk:
      return "VantrelDiskHigh";
    case alert::Kind::MemoryHigh:
    case alert::Kind::MemoryOk:
      return "VantrelMemoryHigh";
  }
  return "VantrelAlert";
}

// Writes into an object that the caller has already begun; an empty hex form leaves id_hex out
// altogether.
void idFields(json::Writer& w, std::string_view id) {
  w.Key("id");
  w.String(id);
  if (const std::string hex = metrics::IDHex(id); !hex.empty()) {
    w.Key("id_hex");
    w.String(hex);
  }
}

}  // namespace

std::string WebhookDocument(std::span<const alert::Event> events) {
  std::vector<std::string> lines;
  lines.reserve(events.size());
  std::size_t bytes = 0;
  for (const alert::Event& e : events) {
    lines.push_back(alert::Text(e));
    // The extra byte is for the line feed: lines of 10 and 20 bytes count as 32.
    bytes += lines.back().size() + 1;
  }
  std::string joined;
  joined.reserve(bytes);
  for (const std::string& line : lines) {
    if (!joined.empty()) joined.push_back('\n');
    joined.append(line);
  }

  std::string out;
  // Each line is written twice, in the top-level text and in its own event; the size is only an
  // estimate, and the string can still grow.
  out.reserve(bytes * 3 + 64);
  json::Writer w(out);
  w.BeginObject();
  w.Key("text");
  w.String(joined);
  w.Key("events");
  w.BeginArray();
  for (std::size_t i = 0; i < events.size(); ++i) {
    const alert::Event& e = events[i];
    w.BeginObject();
    w.Key("event");
    w.String(alert::KindName(e.kind));
    idFields(w, e.agent->ID);
    w.Key("hostname");
    w.String(e.agent->Hostname);
    w.Key("last_seen");
    w.Time(e.agent->LastSeen);
    w.Key("at");
    w.Time(e.at);
    if (usage(e.kind)) {
      w.Key("value");
      w.Float(e.value);
    }
    w.Key("text");
    w.String(lines[i]);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

std::string AlertmanagerDocument(std::span<const alert::Event> events) {
  std::string out;
  out.reserve(events.size() * 400 + 2);
  json::Writer w(out);
  w.BeginArray();
  for (const alert::Event& e : events) {
    w.BeginObject();
    w.Key("labels");
    w.BeginObject();
    w.Key("alertname");
    w.String(alertName(e.kind));
    idFields(w, e.agent->ID);
    w.Key("severity");
    // Severity is a label too, so it follows the alert's name and not the kind: Up and Removed say
    // critical like the Down they end. With another severity they would name a different alert and
    // leave the first one firing.
    w.String(alertName(e.kind) == "VantrelAgentDown" ? "critical" : "warning");
    w.EndObject();
    // The host name is an annotation, so that a rename does not make a second alert.
    w.Key("annotations");
    w.BeginObject();
    w.Key("hostname");
    w.String(e.agent->Hostname);
    w.Key("summary");
    w.String(alert::Text(e));
    w.Key("last_seen");
    w.Time(e.agent->LastSeen);
    w.EndObject();
    w.Key("startsAt");
    w.Time(e.since);
    if (resolves(e.kind)) {
      // Alertmanager refuses an end before the start, as a wall clock set back could make it.
      w.Key("endsAt");
      w.Time(e.at.Before(e.since) ? e.since : e.at);
    }
    w.EndObject();
  }
  w.EndArray();
  return out;
}

}  // namespace vantrel::notify
