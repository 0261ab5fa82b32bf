#include "cmd/agent/format.hpp"

#include <cstdio>

namespace vantrel::agent {

std::string formatBytes(std::uint64_t bytes) {
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1ULL << 30, "GB"}, {1ULL << 20, "MB"}, {1ULL << 10, "KB"}};
  for (const Unit& unit : kUnits) {
    if (bytes < unit.size) continue;
    // glibc's printf rounds the exact binary value, ties to even, which is the rule wanted here.
    char buf[64];
    const int n =
        std::snprintf(buf, sizeof buf, "%.1f %s",
                      static_cast<double>(bytes) / static_cast<double>(unit.size), unit.name);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  return std::to_string(bytes) + " B";
}

}  // namespace vantrel::agent
