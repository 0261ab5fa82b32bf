/*
 * Puts events into words. KindName gives the fixed label of a kind, and Text builds the sentence
 * for people from the agent record the event points to, so that pointer must not be null.
 */
#include "internal/alert/alert.hpp"

#include "platform/text/text.hpp"
#include "platform/timeutil/duration.hpp"

namespace vantrel::alert {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Down:
      return "down";
    case Kind::Up:
      return "up";
    case Kind::Removed:
      return "removed";
    case Kind::DiskHigh:
      return "disk_high";
    case Kind::DiskOk:
      return "disk_ok";
    case Kind::MemoryHigh:
      return "memory_high";
    case Kind::MemoryOk:
      return "memory_ok";
  }
  // Only a value outside the enumerators gets here; without a default case, compilers can warn
  // about a kind that lacks a label.
  return "unknown";
}

std::string Text(const Event& event) {
  const store::AgentStats& a = *event.agent;
  std::string out;
  out.reserve(a.Hostname.size() + a.ID.size() + 48);
  out.append(a.Hostname).append(" (id ").append(a.ID).append(") ");
  const auto figure = [&](std::string_view what) {
    out.append(what);
    // One decimal even for whole figures: a value of 95 on DiskHigh reads "disk at 95.0 %".
    text::AppendFixed(out, event.value, 1);
    out.append(" %");
  };
  switch (event.kind) {
    case Kind::Down:
      out.append("is down: no report for ");
      timeutil::AppendDuration(out, event.silence);
      break;
    case Kind::Up:
      out.append("is up again after ");
      // Rounded to the nearest whole second, so 140.4 s of silence reads "2m20s"; Down prints its
      // silence unrounded.
      timeutil::AppendDuration(out, std::chrono::round<std::chrono::seconds>(event.silence));
      break;
    case Kind::Removed:
      out.append("was removed while down");
      break;
    case Kind::DiskHigh:
      figure("disk at ");
      break;
    case Kind::DiskOk:
      figure("disk back to ");
      break;
    case Kind::MemoryHigh:
      figure("memory at ");
      break;
    case Kind::MemoryOk:
      figure("memory back to ");
      break;
  }
  return out;
}

}  // namespace vantrel::alert
