#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/store.hpp"
#include "platform/error.hpp"
#include "platform/timeutil/time.hpp"

// The registry's file, which lets a server restart with the agents it knew (docs/state.md):
// JSON lines, a header line and then one line per agent, written whole to a temporary file and
// renamed over the old one, so that a crash at any moment leaves the old file or the new one.
namespace vantrel::state {

// Version is the format this server writes and the newest it reads. A file of a newer version
// is refused whole: what its changes mean is not guessed.
inline constexpr std::uint64_t Version = 1;
// Format is the header's "format" value, naming what the file is to whoever finds it.
inline constexpr std::string_view Format = "vantrel-registry";
// MaxLineBytes bounds one line of a file (a record whose 256-byte ID and host name are all
// written as six-character escapes is about 3.3 KB), so that a corrupt file cannot make the
// reader hold more than a line.
inline constexpr std::size_t MaxLineBytes = 4096;

// Loaded is what a file held.
struct Loaded {
  timeutil::Time WrittenAt;             // the header's written_at: when the registry was read for it
  std::vector<store::AgentRef> Agents;  // in the file's order; LastSeen as stored (wall clock only)
  std::size_t Dropped = 0;              // records past maxAgents, read and left out
};

// Load reads the file at path: nullopt when there is none; else every record, the first
// maxAgents of them kept (0: all). Anything short of a whole, valid file of a version this
// server reads is an error naming the fault and its line ("line 3: ...", "truncated: ..."),
// and nothing is kept: an unreadable file, a newer version, an unknown or missing key, a value
// of the wrong kind, an ID that is empty, over store::MaxIDBytes or there twice, a host name over
// store::MaxHostnameBytes, a line over MaxLineBytes, more or fewer records than the header
// announces, a last line without its line feed. Memory: the records kept and one line.
Result<std::optional<Loaded>> Load(const std::string& path, std::size_t maxAgents);

// Write replaces the file at path with writtenAt and agents: it writes TempPath(path), fsyncs
// and closes it, renames it over path and fsyncs the directory, so the file at path is always
// whole, the old one or the new one. A failure leaves path as it was and removes the temporary
// file; so does abandon, read between pieces of the file and before the rename ("abandoned").
// Returns the file's size.
Result<std::uint64_t> Write(const std::string& path, const timeutil::Time& writtenAt,
                            std::span<const store::AgentRef> agents, const std::atomic<bool>& abandon);

// TempPath is where Write puts the file before its rename: path with ".tmp" added, in the same
// directory, so that the rename never crosses a file system.
std::string TempPath(const std::string& path);

// The lines of the format, for Write and Load and their tests. AppendHeader and AppendRecord
// append one whole line, line feed included; DecodeHeader and DecodeRecord take one line
// without it.
struct Header {
  std::uint64_t Version = 0;
  timeutil::Time WrittenAt;
  std::uint64_t Agents = 0;
};
void AppendHeader(std::string& out, const timeutil::Time& writtenAt, std::uint64_t agents);
void AppendRecord(std::string& out, const store::AgentStats& agent);
// DecodeHeader reads a header of any version (only "version" is read from a newer one, which
// is then an error of its own) and checks a header of this version whole.
Result<Header> DecodeHeader(std::string_view line);
Result<store::AgentStats> DecodeRecord(std::string_view line);

}  // namespace vantrel::state
