#include "platform/http/limits.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace vantrel::http {
namespace {

constexpr std::size_t fileReserve = 64;
// Each worker thread maps its stack and guard page and may get an allocator arena (two more);
// the rest covers the heap growing and buffers large enough to be mapped on their own.
constexpr std::size_t mappingsPerThread = 4;
constexpr std::size_t mappingReserve = 1024;
constexpr std::size_t defaultMaxMappings = 65530;

std::size_t countEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) {
    return 0;
  }
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    n += e->d_name[0] != '.';
  }
  ::closedir(d);
  return n;
}

std::size_t countLines(const char* path) {
  std::ifstream in(path);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

}  // namespace

std::size_t ConnectionLimitFor(const Resources& r) {
  const std::size_t files = r.filesInUse + fileReserve;
  const std::size_t mappings = r.mappingsInUse + mappingsPerThread * r.threads + mappingReserve;
  const std::size_t byFiles = r.openFiles > files ? r.openFiles - files : 0;
  const std::size_t byMappings = r.maxMappings > mappings ? (r.maxMappings - mappings) / MappingsPerConnection : 0;
  return std::max<std::size_t>(1, std::min(byFiles, byMappings));
}

Resources RaiseFileLimit(unsigned threads) {
  Resources r;
  r.threads = threads;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      raised.rlim_cur = files.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        files = raised;
      }
    }
    // Linux never allows more than fs.nr_open (at most 2^30) open files, whatever the limit says.
    r.openFiles = static_cast<std::size_t>(std::min<rlim_t>(files.rlim_cur, rlim_t{1} << 30));
  } else {
    r.openFiles = 1024;
  }
  r.filesInUse = countEntries("/proc/self/fd");
  r.maxMappings = defaultMaxMappings;
  if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "re")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1) {
      r.maxMappings = static_cast<std::size_t>(n);
    }
    std::fclose(f);
  }
  r.mappingsInUse = countLines("/proc/self/maps");
  return r;
}

}  // namespace vantrel::http
