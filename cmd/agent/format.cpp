/*
 * Turns a byte count into short log text by trying the units from largest to smallest.
 */
#include "cmd/agent/format.hpp"

#include "platform/text/text.hpp"

namespace vantrel::agent {

std::string formatBytes(std::uint64_t bytes) {
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  // Largest first, because the loop takes the first unit that fits: in ascending order 1 GB would
  // print as "1048576.0 KB".
  static constexpr Unit units[] = {{1ULL << 30, "GB"}, {1ULL << 20, "MB"}, {1ULL << 10, "KB"}};
  for (const Unit& unit : units) {
    if (bytes < unit.size) continue;
    std::string out;
    text::AppendFixed(out, static_cast<double>(bytes) / static_cast<double>(unit.size), 1);
    out.push_back(' ');
    out.append(unit.name);
    return out;
  }
  return std::to_string(bytes) + " B";
}

}  // namespace vantrel::agent
