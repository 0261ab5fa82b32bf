#include "internal/stats/collector.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fd/fd.hpp"
#include "platform/strconv/strconv.hpp"
#include "platform/text/text.hpp"
#include "platform/timeutil/time.hpp"

namespace vantrel::stats {
namespace {

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

ssize_t readSome(int fd, char* buf, std::size_t size, std::optional<off_t> offset) {
  ssize_t n;
  do {
    n = offset ? ::pread(fd, buf, size, *offset) : ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// readFile reads the file at path: with one read(2) when firstReadOnly (enough for a line that
// comes first), else to its end. With files, a procfs file is read through the descriptor kept
// for it; any other file through one opened for this read. nullopt when it cannot be opened or
// read.
std::optional<std::string> readFile(const std::string& path, bool firstReadOnly, detail::KernelFiles* files) {
  std::unique_lock<std::mutex> lock;
  int file = -1;
  if (files != nullptr) {
    lock = std::unique_lock(files->mu);
    file = files->Find(path);
  }
  fd::UniqueFd fresh(-1);
  if (file < 0) {
    fresh = fd::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fresh.valid()) return std::nullopt;
    file = files != nullptr ? files->Keep(path, fresh) : -1;
    if (file < 0) file = fresh.get();
  }
  // A kept descriptor outlives this read, so it reads at explicit offsets; procfs generates
  // the text afresh for a read from offset 0.
  const bool kept = !fresh.valid();
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n =
        readSome(file, buf.data(), buf.size(), kept ? std::optional<off_t>(text.size()) : std::nullopt);
    if (n < 0) return std::nullopt;
    text.append(buf.data(), static_cast<std::size_t>(n));
    // procfs hands out a whole file in one read when it fits; asking again past its end would
    // have the kernel generate the text once more just to find nothing there.
    if (n == 0 || firstReadOnly || (kept && static_cast<std::size_t>(n) < buf.size())) return text;
  }
}

std::optional<std::string> readFirstLine(const std::string& path, detail::KernelFiles* files) {
  std::optional<std::string> text = readFile(path, true, files);
  if (text) text->resize(std::min(text->find('\n'), text->size()));
  return text;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = line.find_first_not_of(text::ASCIISpace);
  while (pos != std::string_view::npos) {
    const std::size_t end = std::min(line.find_first_of(text::ASCIISpace, pos), line.size());
    fields.push_back(line.substr(pos, end - pos));
    pos = line.find_first_not_of(text::ASCIISpace, end);
  }
  return fields;
}

// parseCounter reads a whole field as a floating-point number. NaN, infinities and values too
// large for a double do not parse: they would poison the percentage.
std::optional<double> parseCounter(std::string_view field) {
  const std::string text(field);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// CPUTimes holds the aggregate counters in clock ticks, in the kernel's column order. The
// percentage is a ratio of tick differences, so the tick rate would cancel; staying in whole
// ticks keeps the sums exact, so busy time that did not move compares equal and gives 0.
struct CPUTimes {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0, guest = 0,
         guestNice = 0;

  // Guest time is already inside user and nice, so it counts towards neither total nor busy.
  double total() const {
    return user + system + idle + nice + iowait + irq + softirq + steal + guest + guestNice - guest -
           guestNice;
  }
  double busy() const { return total() - idle - iowait; }
};

std::optional<CPUTimes> parseCPULine(std::string_view line) {
  const std::vector<std::string_view> fields = splitFields(line);
  if (fields.size() < 8 || !fields[0].starts_with("cpu")) return std::nullopt;
  std::array<double, 10> counters{};
  for (std::size_t i = 0; i < counters.size() && i + 1 < fields.size(); ++i) {
    const std::optional<double> value = parseCounter(fields[i + 1]);
    if (!value) return std::nullopt;
    counters[i] = *value;
  }
  return CPUTimes{counters[0], counters[1], counters[2], counters[3], counters[4],
                  counters[5], counters[6], counters[7], counters[8], counters[9]};
}

std::optional<CPUTimes> sampleCPU(const detail::Env& env) {
  const std::optional<std::string> line = readFirstLine(joinPath(env.KernelDir(), "stat"), env.Files);
  if (!line) return std::nullopt;
  return parseCPULine(*line);
}

double busyPercent(const CPUTimes& a, const CPUTimes& b) {
  const double busyA = a.busy(), busyB = b.busy();
  const double totalA = a.total(), totalB = b.total();
  if (busyB <= busyA) return 0;
  if (totalB <= totalA) return 100;
  return std::clamp((busyB - busyA) / (totalB - totalA) * 100, 0.0, 100.0);
}

Result<double> readCPU(const detail::Env& env) {
  const std::optional<CPUTimes> a = sampleCPU(env);
  env.Wait();
  const std::optional<CPUTimes> b = sampleCPU(env);
  if (a.has_value() != b.has_value()) {
    return Fail("received two CPU counts: " + std::to_string(a.has_value() ? 1 : 0) +
                " != " + std::to_string(b.has_value() ? 1 : 0));
  }
  if (!a) return 0.0;
  return busyPercent(*a, *b);
}

struct Memory {
  std::uint64_t total = 0, used = 0;
};

Result<std::uint64_t> parseKilobytes(std::string_view key, std::string_view value) {
  std::string digits;
  for (std::size_t pos = 0; pos < value.size();) {
    if (value.substr(pos).starts_with(" kB")) {
      pos += 3;
    } else {
      digits.push_back(value[pos++]);
    }
  }
  std::uint64_t kb = 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  const auto [end, ec] = std::from_chars(first, last, kb);
  if (ec != std::errc() || end != last || kb > std::numeric_limits<std::uint64_t>::max() / 1024) {
    return Fail("meminfo " + std::string(key) + ": invalid byte count " + strconv::Quote(digits));
  }
  return kb * 1024;
}

Result<Memory> readMemory(const detail::Env& env) {
  const std::string text = readFile(joinPath(env.KernelDir(), "meminfo"), false, env.Files).value_or("");
  std::uint64_t total = 0, memFree = 0, buffers = 0, cached = 0, reclaimable = 0;
  const std::pair<std::string_view, std::uint64_t*> keys[] = {
      {"MemTotal", &total}, {"MemFree", &memFree},          {"Buffers", &buffers},
      {"Cached", &cached},  {"SReclaimable", &reclaimable},
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = std::min(text.find('\n', start), text.size());
    const std::string_view line = std::string_view(text).substr(start, newline - start);
    start = newline + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) continue;
    const std::string_view key = text::TrimASCIISpace(line.substr(0, colon));
    for (const auto& [name, field] : keys) {
      if (key != name) continue;
      Result<std::uint64_t> bytes = parseKilobytes(key, text::TrimASCIISpace(line.substr(colon + 1)));
      if (!bytes) return Fail(bytes.error());
      *field = *bytes;
    }
  }
  // A consistent kernel report never has the parts exceed the total; if one does, nothing is
  // counted as used rather than wrapping round to an absurd figure.
  std::uint64_t used = total;
  for (const std::uint64_t part : {memFree, buffers, cached, reclaimable}) {
    used = part > used ? 0 : used - part;
  }
  return Memory{total, used};
}

struct Disk {
  std::uint64_t total = 0, used = 0;
};

Result<Disk> readDisk(const detail::Env& env) {
  struct statfs fs{};
  if (::statfs(env.DiskPath.c_str(), &fs) != 0) {
    return Fail("statfs " + env.DiskPath + ": " + std::strerror(errno));
  }
  const auto blockSize = static_cast<std::uint64_t>(fs.f_bsize);
  const auto blocks = static_cast<std::uint64_t>(fs.f_blocks);
  const auto freeBlocks = static_cast<std::uint64_t>(fs.f_bfree);
  return Disk{blocks * blockSize, (blocks - freeBlocks) * blockSize};
}

}  // namespace

namespace detail {

int KernelFiles::Find(const std::string& path) const {
  for (const auto& [keptPath, file] : kept_) {
    if (keptPath == path) return file.get();
  }
  return -1;
}

int KernelFiles::Keep(const std::string& path, fd::UniqueFd& file) {
  struct statfs fs{};
  if (::fstatfs(file.get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return -1;
  if (kept_.size() == MaxKept) kept_.erase(kept_.begin());
  kept_.emplace_back(path, std::move(file));
  return kept_.back().second.get();
}

Env ProcessEnv() {
  return Env{
      .KernelDir =
          [] {
            const char* dir = std::getenv("HOST_PROC");
            return std::string(dir != nullptr && *dir != '\0' ? dir : "/proc");
          },
      .Wait = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); },
      .DiskPath = "/",
  };
}

Result<Stats> collect(std::string_view hostname, const Env& env) {
  const Result<double> cpu = readCPU(env);
  if (!cpu) return Fail(cpu.error());
  const Result<Memory> mem = readMemory(env);
  if (!mem) return Fail(mem.error());
  const Result<Disk> root = readDisk(env);
  if (!root) return Fail(root.error());

  Stats s;
  s.CPUUsage = *cpu;
  s.RAMUsage = mem->used;
  s.RAMTotal = mem->total;
  s.DiskUsage = root->used;
  s.DiskTotal = root->total;
  s.Timestamp = timeutil::Time::Now();
  s.Hostname = std::string(hostname);
  return s;
}

}  // namespace detail

Collector::Collector() : files_(std::make_shared<detail::KernelFiles>()) {}

Result<Stats> Collector::Collect(std::string_view hostname) const {
  detail::Env env = detail::ProcessEnv();
  env.Files = files_.get();
  return detail::collect(hostname, env);
}

}  // namespace vantrel::stats
