#pragma once

#include <cstdint>
#include <string>

namespace vantrel::agent {

// formatBytes is the log form of a byte count: "%.1f GB", "MB" or "KB" of the count over 1024³,
// 1024² or 1024 (an exact tie rounds to the even tenth: 1280 → "1.2 KB"), chosen on the count
// itself, so 1048575 gives "1024.0 KB"; below 1024, "%d B". Nothing above GB.
std::string formatBytes(std::uint64_t bytes);

}  // namespace vantrel::agent
