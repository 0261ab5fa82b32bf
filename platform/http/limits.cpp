/*
 * Derives a connection cap from the process's descriptor limit. RaiseFileLimit gathers the limit
 * and the descriptors in use, and ConnectionLimitFor turns the two into the cap; descriptors
 * opened between the calls come out of FileReserve.
 */
#include "platform/http/limits.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace vantrel::http {
namespace {

std::size_t countEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) {
    return 0;
  }
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", which readdir lists as well.
    n += e->d_name[0] != '.';
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::size_t ConnectionLimitFor(const Resources& r) {
  const std::size_t files = r.filesInUse + FileReserve;
  // Compared before subtracting, since the unsigned difference would wrap: 1024 open files with 60
  // in use give 900, while 64 with 10 give 1.
  return std::max<std::size_t>(1, r.openFiles > files ? r.openFiles - files : 0);
}

Resources RaiseFileLimit() {
  Resources r;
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
  return r;
}

}  // namespace vantrel::http
