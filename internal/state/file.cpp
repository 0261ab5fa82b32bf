// Reading the registry's file back at start, and replacing it whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "internal/state/state.hpp"
#include "platform/fd/fd.hpp"
#include "platform/strconv/strconv.hpp"
#include "platform/text/text.hpp"

namespace vantrel::state {

namespace {

// The file is read and written in pieces of this size.
constexpr std::size_t pieceBytes = std::size_t{1} << 20;
// The shortest record a file can hold is longer than this, so a file's size bounds the room
// kept for its records whatever its header claims.
constexpr std::size_t minRecordBytes = 128;

// systemError is errno's failure of what on path, "write /x/registry.state.tmp: No space left
// on device". Its arguments build nothing, so errno is still the failed call's.
Error systemError(std::string_view what, const std::string& path) {
  const int err = errno;
  return Error(std::strerror(err)).Wrap(std::string(what) + " " + path);
}

std::string lineError(std::size_t line, const Error& e) {
  return "line " + std::to_string(line) + ": " + e.Message();
}

// LineReader hands out the lines of a file one at a time, without their line feeds, holding
// one piece of the file and at most one line beyond it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Next is the next line, nullopt at the end of the file. A line longer than MaxLineBytes and
  // a last line without its line feed are errors.
  Result<std::optional<std::string_view>> Next() {
    for (;;) {
      const std::size_t feed = buf_.find('\n', pos_);
      if (feed != std::string::npos) {
        ++number_;
        const std::string_view line(buf_.data() + pos_, feed - pos_);
        pos_ = feed + 1;
        if (line.size() > MaxLineBytes) return tooLong();
        return std::optional<std::string_view>(line);
      }
      if (buf_.size() - pos_ > MaxLineBytes) {
        ++number_;
        return tooLong();
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      const std::size_t held = buf_.size();
      buf_.resize(held + pieceBytes);
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data() + held, pieceBytes);
      } while (n < 0 && errno == EINTR);
      buf_.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
      if (n == 0) {
        if (buf_.empty()) return std::optional<std::string_view>();
        return Fail("truncated: line " + std::to_string(number_ + 1) + " has no line feed");
      }
    }
  }
  // Number is the line number of the line Next returned last, from 1.
  std::size_t Number() const { return number_; }

 private:
  std::unexpected<Error> tooLong() const {
    return Fail("line " + std::to_string(number_) + ": longer than " + std::to_string(MaxLineBytes) +
                " bytes");
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

// firstDuplicate finds two records of one ID and returns their indices, earlier first. The IDs
// are sorted by hash with their indices, 16 bytes a record, rather than kept in a set of their
// own.
std::optional<std::pair<std::size_t, std::size_t>> firstDuplicate(
    const std::vector<store::AgentRef>& agents) {
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  keys.reserve(agents.size());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    keys.emplace_back(std::hash<std::string_view>{}(agents[i]->ID), i);
  }
  std::sort(keys.begin(), keys.end());
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t start = 0; start < keys.size();) {
    std::size_t end = start + 1;
    while (end < keys.size() && keys[end].first == keys[start].first) ++end;
    for (std::size_t a = start; a < end; ++a) {
      for (std::size_t b = a + 1; b < end; ++b) {
        if (agents[keys[a].second]->ID == agents[keys[b].second]->ID &&
            (!found || keys[b].second < found->second)) {
          found = {keys[a].second, keys[b].second};
        }
      }
    }
    start = end;
  }
  return found;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// RemoveOnFailure removes the temporary file unless the write got as far as its rename.
struct RemoveOnFailure {
  const std::string& path;
  bool keep = false;
  ~RemoveOnFailure() {
    if (!keep) (void)::unlink(path.c_str());
  }
};

}  // namespace

std::string TempPath(const std::string& path) { return path + ".tmp"; }

Result<std::optional<Loaded>> Load(const std::string& path, std::size_t maxAgents) {
  const fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<Loaded>();
    return Fail(std::string("open: ") + std::strerror(errno));
  }
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return Fail(std::string("stat: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return Fail("not a regular file");

  LineReader lines(file.get());
  Result<std::optional<std::string_view>> first = lines.Next();
  if (!first) return Fail(first.error());
  if (!*first) return Fail("empty file: no header line");
  Result<Header> header = DecodeHeader(**first);
  if (!header) return Fail(lineError(1, header.error()));

  Loaded out;
  out.WrittenAt = header->WrittenAt;
  std::uint64_t room =
      std::min<std::uint64_t>(header->Agents, static_cast<std::uint64_t>(info.st_size) / minRecordBytes);
  if (maxAgents != 0) room = std::min<std::uint64_t>(room, maxAgents);
  out.Agents.reserve(static_cast<std::size_t>(room));
  std::uint64_t records = 0;
  for (;;) {
    Result<std::optional<std::string_view>> line = lines.Next();
    if (!line) return Fail(line.error());
    if (!*line) break;
    if (++records > header->Agents) {
      return Fail("line " + std::to_string(lines.Number()) + ": more records than the header's " +
                  std::to_string(header->Agents));
    }
    Result<store::AgentStats> record = DecodeRecord(**line);
    if (!record) return Fail(lineError(lines.Number(), record.error()));
    if (maxAgents == 0 || out.Agents.size() < maxAgents) {
      out.Agents.push_back(std::make_shared<const store::AgentStats>(std::move(*record)));
    } else {
      ++out.Dropped;
    }
  }
  if (records < header->Agents) {
    return Fail("truncated: the header announces " + std::to_string(header->Agents) +
                " agents, the file holds " + std::to_string(records));
  }
  if (const auto twice = firstDuplicate(out.Agents)) {
    // Record i is on line i + 2, after the header.
    return Fail("line " + std::to_string(twice->second + 2) + ": agent ID " +
                strconv::Quote(text::LogCut(out.Agents[twice->second]->ID)) + " is there already (line " +
                std::to_string(twice->first + 2) + ")");
  }
  return std::optional<Loaded>(std::move(out));
}

Result<std::uint64_t> Write(const std::string& path, const timeutil::Time& writtenAt,
                            std::span<const store::AgentRef> agents, const std::atomic<bool>& abandon) {
  const std::string temp = TempPath(path);
  // A temporary file that a crash left is replaced by a new one, never written through: a
  // fresh file of our own, not a link or whatever else someone put there.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Fail(systemError("remove", temp));
  RemoveOnFailure cleanup{temp};
  std::uint64_t size = 0;
  {
    const fd::UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
      cleanup.keep = true;  // not ours to remove
      return Fail(systemError("create", temp));
    }
    std::string piece;
    piece.reserve(pieceBytes + MaxLineBytes);
    const auto flush = [&]() -> Status {
      if (abandon.load(std::memory_order_relaxed)) return Fail("abandoned");
      if (!fd::WriteAll(file.get(), piece)) return Fail(systemError("write", temp));
      size += piece.size();
      piece.clear();
      return {};
    };
    AppendHeader(piece, writtenAt, agents.size());
    for (const store::AgentRef& agent : agents) {
      AppendRecord(piece, *agent);
      if (piece.size() >= pieceBytes) {
        if (Status written = flush(); !written) return Fail(written.error());
      }
    }
    if (Status written = flush(); !written) return Fail(written.error());
    if (::fsync(file.get()) != 0) return Fail(systemError("sync", temp));
  }
  if (abandon.load(std::memory_order_relaxed)) return Fail("abandoned");
  if (::rename(temp.c_str(), path.c_str()) != 0) return Fail(systemError("rename", temp));
  cleanup.keep = true;
  // The rename is in the directory, which is synced for it to last.
  const std::string dir = directoryOf(path);
  const fd::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return Fail(systemError("open directory", dir));
  if (::fsync(d.get()) != 0) return Fail(systemError("sync directory", dir));
  return size;
}

}  // namespace vantrel::state
