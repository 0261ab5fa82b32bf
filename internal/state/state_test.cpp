/*
 * Checks the registry file from both ends: what the append functions and Write put into it, and
 * what Load and DecodeRecord accept or refuse. The small builders before the tests make agents,
 * header lines and record lines from one fixed moment, so that expected texts and offsets can be
 * written out literally. File tests each work in a temporary directory of their own, going through
 * Write and then Load, or placing raw bytes at the path first to play a damaged file. Refusals are
 * mostly compared by their whole message, so rewording an error in the code means changing it here
 * too.
 */
#include "internal/state/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::state {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Times here are counted in nanoseconds, the unit FromUnix is given and UnixNanos is compared in,
// so base + 1 is one nanosecond later, not one second.
constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t base = 1797760800 * second;  // 2026-12-20T10:00:00Z

// TempDir is a fresh directory removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X's in place with the name it chose, so the pattern has to be a
    // writable string of our own; path then takes a copy of the result.
    std::string pattern = (fs::temp_directory_path() / "vantrel-state-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overloads keep the destructor from throwing on a file system error. Owner
    // rights are put back first, because a directory without them could not be listed or emptied.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
  // Only joins the names and creates nothing, so "no-dir/none" gives a path whose parent directory
  // does not exist.
  std::string file(std::string_view name) const { return (path / name).string(); }
};

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so comparing it with the text of an earlier write fails instead of passing unnoticed.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the contents with exactly these bytes. The stream is flushed and closed when it goes
// out of scope, so a Load right after the call sees the whole text.
void spit(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The memory and disk figures are fixed (1 of 4 GiB, 20 of 100 GiB); tests vary only what they are
// about. seen is in nanoseconds and offset in seconds east of UTC, so the default 3600 is written
// as +01:00.
store::AgentRef agent(std::string id, std::string hostname, double cpu, std::int64_t seen,
                      int offset = 3600) {
  return std::make_shared<const store::AgentStats>(
      store::AgentStats{.ID = std::move(id),
                        .Hostname = std::move(hostname),
                        .CPUUsage = cpu,
                        .RAMUsage = 1073741824,
                        .RAMTotal = 4294967296,
                        .DiskUsage = 21474836480,
                        .DiskTotal = 107374182400,
                        .LastSeen = timeutil::Time::FromUnix(seen, offset)});
}

// The abandon flag for writes that are meant to run to their end: it stays false.
const std::atomic<bool> goOn{false};

// What a person finds in the file: the documented form, line by line.
TEST(FormatTest, LinesReadAsDocumented) {
  std::string out;
  // The offset moves the clock reading but not the instant: base is 10:00 UTC and is written as
  // 11:00 with +01:00, here with all nine digits of the fraction.
  AppendHeader(out, timeutil::Time::FromUnix(base + 123456789, 3600), 2);
  AppendRecord(out, *agent("web-1", "web-1", 12.5, base + 1 * second));
  // The byte E9 on its own is not valid UTF-8, so this ID is written under "id_hex" as 636166e9.
  // The negative zero keeps its sign as -0, 500 ns becomes .0000005 with its trailing zeros cut,
  // and offset 0 is written as Z.
  AppendRecord(out, *agent("caf\xE9", "<b>\n", -0.0, base + 2 * second + 500, 0));
  EXPECT_EQ(
      out,
      "{\"version\":1,\"format\":\"vantrel-registry\",\"written_at\":\"2026-12-20T11:00:00.123456789+01:00\","
      "\"agents\":2}\n"
      "{\"id\":\"web-1\",\"hostname\":\"web-1\",\"cpu_usage\":12.5,\"ram_usage\":1073741824,"
      "\"ram_total\":4294967296,\"disk_usage\":21474836480,\"disk_total\":107374182400,"
      "\"last_seen\":\"2026-12-20T11:00:01+01:00\"}\n"
      "{\"id_hex\":\"636166e9\",\"hostname\":\"\\u003cb\\u003e\\n\",\"cpu_usage\":-0,\"ram_usage\":1073741824,"
      "\"ram_total\":4294967296,\"disk_usage\":21474836480,\"disk_total\":107374182400,"
      "\"last_seen\":\"2026-12-20T10:00:02.0000005Z\"}\n");
}

// Every byte of IDs and host names, every figure and the times come back exactly, through the
// file as Write leaves it.
TEST(FileTest, EveryRecordComesBackExactly) {
  TempDir dir;
  std::string allBytes;
  // The counter is an int because a char could not reach 256 to end the loop. The result is 256
  // bytes long, exactly the longest ID allowed, and holds NUL, quotes, control characters and
  // bytes that are not UTF-8.
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  // Each entry strains something else: a negative offset of nine and a half hours, the line
  // separator U+2028, an empty host name, a time at the Unix epoch beside a default-constructed
  // one, and the largest 64-bit count, which would lose digits if it passed through a double. The
  // longest line needs 512 * 6 = 3072 bytes for its two texts and so stays under MaxLineBytes.
  const std::vector<store::AgentRef> agents = {
      agent(allBytes, allBytes, 0.1, base),
      agent("caf\xE9", "caf\xC3\xA9", -0.0, base + 1, -34200),
      agent("\xE2\x80\xA8<&>\"\\/", "", 1e-7, 0, 0),
      agent("max", std::string(store::MaxHostnameBytes, 'h'), 100,
            std::numeric_limits<std::int64_t>::max() / 2),
      // The longest line: every byte of both texts written as a six-character escape.
      agent(std::string(store::MaxIDBytes, '\x01'), std::string(store::MaxHostnameBytes, '<'), 1, base),
      std::make_shared<const store::AgentStats>(
          store::AgentStats{.ID = "zero",
                            .Hostname = "z",
                            .CPUUsage = 0,
                            .RAMUsage = std::numeric_limits<std::uint64_t>::max(),
                            .RAMTotal = 0,
                            .DiskUsage = 1,
                            .DiskTotal = 2,
                            .LastSeen = timeutil::Time()}),
  };
  const timeutil::Time writtenAt = timeutil::Time::FromUnix(base + 42, 19800);
  const std::string path = dir.file("registry.state");
  Result<std::uint64_t> size = Write(path, writtenAt, agents, goOn);
  ASSERT_TRUE(size) << size.error().Message();
  // The size Write returns has to be that of the finished file, not a figure from some earlier
  // piece of it.
  EXPECT_EQ(*size, fs::file_size(path));
  EXPECT_FALSE(fs::exists(TempPath(path)));
  // Masked to the permission bits and compared for equality, so the mode must be exactly 0600: a
  // bit for group or others fails the test as much as a missing owner bit.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  Result<std::optional<Loaded>> loaded = Load(path, 0);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // There are two layers to check: the Result says whether the load worked, the optional inside it
  // whether there was a file at all.
  ASSERT_TRUE(loaded->has_value());
  const Loaded& l = **loaded;
  EXPECT_EQ(l.WrittenAt.UnixNanos(), writtenAt.UnixNanos());
  EXPECT_EQ(l.WrittenAt.OffsetSeconds(), 19800);
  EXPECT_EQ(l.Dropped, 0u);
  ASSERT_EQ(l.Agents.size(), agents.size());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const store::AgentStats& want = *agents[i];
    const store::AgentStats& got = *l.Agents[i];
    EXPECT_EQ(got.ID, want.ID) << i;
    EXPECT_EQ(got.Hostname, want.Hostname) << i;
    // Compared as bits because -0.0 == 0.0 holds for doubles, so a lost sign would go unseen with
    // a plain comparison.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.CPUUsage), std::bit_cast<std::uint64_t>(want.CPUUsage)) << i;
    EXPECT_EQ(got.RAMUsage, want.RAMUsage) << i;
    EXPECT_EQ(got.RAMTotal, want.RAMTotal) << i;
    EXPECT_EQ(got.DiskUsage, want.DiskUsage) << i;
    EXPECT_EQ(got.DiskTotal, want.DiskTotal) << i;
    EXPECT_EQ(got.LastSeen.IsZero(), want.LastSeen.IsZero()) << i;
    EXPECT_EQ(got.LastSeen.UnixNanos(), want.LastSeen.UnixNanos()) << i;
    // UnixNanos alone does not show the offset, so a time that came back in UTC would pass the
    // line before and fail here.
    EXPECT_EQ(got.LastSeen.OffsetSeconds(), want.LastSeen.OffsetSeconds()) << i;
    EXPECT_FALSE(got.LastSeen.Steady()) << i;  // ages are measured on the wall clock then
  }

  // The first maxAgents are kept, the rest only read.
  loaded = Load(path, 2);
  ASSERT_TRUE(loaded);
  ASSERT_EQ((*loaded)->Agents.size(), 2u);
  EXPECT_EQ((*loaded)->Agents[1]->ID, "caf\xE9");
  // With six agents written and two kept, four are counted as dropped. The records left out still
  // have to be read, as the header's count is checked against the whole file.
  EXPECT_EQ((*loaded)->Dropped, agents.size() - 2);

  // An empty registry is a file of its own, not a missing one.
  ASSERT_TRUE(Write(path, writtenAt, {}, goOn));
  loaded = Load(path, 0);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_TRUE((*loaded)->Agents.empty());
}

// A missing parent directory counts as no file too. Both are a successful load with an empty
// optional, which a caller must tell apart from a refused file, where the Result itself is an
// error.
TEST(FileTest, NoFileIsNoState) {
  TempDir dir;
  for (const std::string& path : {dir.file("none"), dir.file("no-dir/none")}) {
    Result<std::optional<Loaded>> loaded = Load(path, 0);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_FALSE(loaded->has_value());
  }
}

// The count is whatever the caller says and need not match the records put after it, which is how
// the truncated and overfull files are made.
std::string header(std::uint64_t agents) {
  std::string out;
  AppendHeader(out, timeutil::Time::FromUnix(base, 0), agents);
  return out;
}

std::string record(std::string_view id) {
  std::string out;
  AppendRecord(out, *agent(std::string(id), "h", 1, base));
  return out;
}

// Anything but a whole file of a known version stops the load, with the line and the fault.
TEST(FileTest, DamagedFilesAreRefusedWithTheirFault) {
  TempDir dir;
  const std::string r1 = record("a");
  const std::string r2 = record("b");
  // The order of the checks shows in the messages. A version 2 header with a foreign "format" is
  // reported as newer, not as the wrong format; an overlong line without a line feed is reported
  // as too long, not as truncated. A last record lacking nothing but its line feed is refused as
  // well, since its end cannot be told from a cut.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty file: no header line"},
      {header(2) + r1 + r2.substr(0, r2.size() - 1), "truncated: line 3 has no line feed"},
      {header(2) + r1 + r2.substr(0, 20), "truncated: line 3 has no line feed"},
      {header(2) + r1, "truncated: the header announces 2 agents, the file holds 1"},
      {header(1) + r1 + r2, "line 3: more records than the header's 1"},
      {header(2) + r1 + r1, "line 3: agent ID \"a\" is there already (line 2)"},
      {"{\"version\":2,\"format\":\"something else\"}\n",
       "line 1: format version 2 is newer than this server reads (1): run a server that reads it, or move the "
       "file away to start empty"},
      {"{\"version\":18446744073709551616}\n",
       "line 1: not a state file header: \"version\" is not a positive integer"},
      {"{\"version\":0}\n", "line 1: not a state file header: \"version\" is not a positive integer"},
      {"{\"format\":\"vantrel-registry\"}\n", "line 1: not a state file header: no \"version\""},
      {"ID,Hostname\n", "line 1: not a state file header: not a JSON object: syntax error at offset 0"},
      {"{\"version\":1,\"format\":\"other\",\"written_at\":\"2026-12-20T10:00:00Z\",\"agents\":0}\n",
       "line 1: \"format\" is not \"vantrel-registry\""},
      {"{\"version\":1,\"format\":\"vantrel-registry\",\"agents\":0}\n",
       "line 1: missing key \"written_at\""},
      {header(1) + std::string(MaxLineBytes + 1, ' ') + "\n", "line 2: longer than 4096 bytes"},
      {header(1) + std::string(3 * MaxLineBytes, 'x'), "line 2: longer than 4096 bytes"},
      {header(1) + "{\"id\":\"a\",\"hostname\":\"h\"}\n", "line 2: missing key \"cpu_usage\""},
  };
  const std::string path = dir.file("registry.state");
  for (const auto& c : cases) {
    spit(path, c.text);
    Result<std::optional<Loaded>> loaded = Load(path, 0);
    // Some cases run to three times MaxLineBytes, so only the start of the text is printed on
    // failure.
    ASSERT_FALSE(loaded) << c.text.substr(0, 200);
    EXPECT_EQ(loaded.error().Message(), c.error) << c.text.substr(0, 200);
  }

  fs::remove(path);
  // Opening a directory for reading succeeds on Linux, so the refusal expected here is about the
  // kind of file, not about a failed open.
  fs::create_directory(path);
  Result<std::optional<Loaded>> loaded = Load(path, 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "not a regular file");

  if (::geteuid() != 0) {  // root reads whatever the mode says
    fs::remove(path);
    spit(path, header(0));
    // The mode is taken away only after the text is written, since spit could not open the file
    // otherwise. Removing it later needs rights on the directory, not on the file.
    fs::permissions(path, fs::perms::none);
    loaded = Load(path, 0);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), "open: Permission denied");
  }
}

// One line at a time: every key known and of its kind, each once, the bounds of the registry.
TEST(FormatTest, RecordsAreReadStrictly) {
  // The valid rest of a record with its closing brace. A head put before it must end in a comma,
  // or be empty.
  const std::string tail =
      R"("cpu_usage":1,"ram_usage":2,"ram_total":3,"disk_usage":4,"disk_total":5,"last_seen":"2026-12-20T10:00:00Z"})";
  const auto line = [&](std::string_view head) { return "{" + std::string(head) + tail; };
  // These two must pass first: they show that the shared tail is valid, so that a refusal below
  // comes from the part a case changes. The second also shows that keys may come in another order
  // and that an empty host name is allowed.
  ASSERT_TRUE(DecodeRecord(line(R"("id":"a","hostname":"h",)")));
  ASSERT_TRUE(DecodeRecord(line(R"("hostname_hex":"","id_hex":"ff",)")));
  // Offsets count bytes from 0. A whole line here is 1 + 24 + 107 = 132 bytes, so after one space
  // the stray object starts at 133. In the object of eleven keys each member takes six bytes,
  // which puts the eleventh key at 1 + 10 * 6 = 61. The 514 hex digits stand for 257 bytes, one
  // over the limit, which applies to the decoded text. 2.0 is refused for a count although its
  // value is whole.
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {line(R"("hostname":"h",)"), "needs one of \"id\" and \"id_hex\""},
      {line(R"("id":"a","id_hex":"61","hostname":"h",)"), "needs one of \"id\" and \"id_hex\""},
      {line(R"("id":"","hostname":"h",)"), "the agent ID is empty"},
      {line(R"("id":")" + std::string(257, 'a') + R"(","hostname":"h",)"),
       "the agent ID is longer than 256 bytes"},
      {line(R"("id":"a","hostname_hex":")" + std::string(514, 'a') + R"(",)"),
       "the host name is longer than 256 bytes"},
      {line(R"("id_hex":"FF","hostname":"h",)"), "\"id_hex\" is not lower-case hex"},
      {line(R"("id":"a","hostname":7,)"), "\"hostname\" is not a string"},
      {line(R"("id":"a","hostname":"h","ram_usage":1,)"), "key \"ram_usage\" given twice"},
      {line(R"("id":"a","hostname":"h","Cpu_usage":1,)"), "unknown key \"Cpu_usage\""},
      {line(R"("id":"a","hostname":null,)"), "a value is null"},
      {line(R"("id":"a","hostname":["h"],)"), "a value is an array"},
      {line(R"("id":"a","hostname":{},)"), "a value is an object"},
      {line(R"("id":"a","hostname":"\ud800",)"), "not a JSON object: syntax error at offset 28"},
      {"{\"id\":\"a\xff\"," + line("").substr(1), "not a JSON object: syntax error at offset 8"},
      {R"({"id":"a","hostname":"h","cpu_usage":1e999,"ram_usage":2,"ram_total":3,"disk_usage":4,"disk_total":5,"last_seen":"2026-12-20T10:00:00Z"})",
       "\"cpu_usage\" is not a finite number"},
      {R"({"id":"a","hostname":"h","cpu_usage":"1","ram_usage":2,"ram_total":3,"disk_usage":4,"disk_total":5,"last_seen":"2026-12-20T10:00:00Z"})",
       "\"cpu_usage\" is not a finite number"},
      {R"({"id":"a","hostname":"h","cpu_usage":1,"ram_usage":-2,"ram_total":3,"disk_usage":4,"disk_total":5,"last_seen":"2026-12-20T10:00:00Z"})",
       "\"ram_usage\" is not an unsigned 64-bit integer"},
      {R"({"id":"a","hostname":"h","cpu_usage":1,"ram_usage":2.0,"ram_total":3,"disk_usage":4,"disk_total":5,"last_seen":"2026-12-20T10:00:00Z"})",
       "\"ram_usage\" is not an unsigned 64-bit integer"},
      {R"({"id":"a","hostname":"h","cpu_usage":1,"ram_usage":18446744073709551616,"ram_total":3,"disk_usage":4,"disk_total":5,"last_seen":"2026-12-20T10:00:00Z"})",
       "\"ram_usage\" is not an unsigned 64-bit integer"},
      {R"({"id":"a","hostname":"h","cpu_usage":1,"ram_usage":2,"ram_total":3,"disk_usage":4,"disk_total":5,"last_seen":"yesterday"})",
       "\"last_seen\" is not an RFC 3339 time"},
      {line(R"("id":"a","hostname":"h",)") + " {}", "text after the object at offset 133"},
      {"[]", "not an object"},
      {"\"a\"", "not an object"},
      {"{\"a\":1,\"b\":1,\"c\":1,\"d\":1,\"e\":1,\"f\":1,\"g\":1,\"h\":1,\"i\":1,\"j\":1,\"k\":1}",
       "not a JSON object: object too large at offset 61"},
      {"{\"id\":\"a\",", "not a JSON object: unexpected end at offset 10"},
  };
  for (const auto& c : cases) {
    Result<store::AgentStats> got = DecodeRecord(c.line);
    // An accepted line ends the test here, because there would be no error to read; a wrong
    // message only marks the failure and lets the other cases run.
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().Message(), c.error) << c.line;
  }
}

// The file at the path is always whole: a failed or abandoned write leaves the one before and
// no temporary file, and a temporary file left by a crash is replaced, never written through.
TEST(FileTest, FailedWritesLeaveThePreviousFile) {
  TempDir dir;
  const std::string path = dir.file("registry.state");
  const std::vector<store::AgentRef> before = {agent("before", "h", 1, base)};
  ASSERT_TRUE(Write(path, timeutil::Time::FromUnix(base, 0), before, goOn));
  const std::string previous = slurp(path);
  const std::vector<store::AgentRef> after = {agent("after", "h", 1, base)};

  // Set before the call, so Write finds it at its first look.
  std::atomic<bool> abandon{true};
  Result<std::uint64_t> written = Write(path, timeutil::Time::FromUnix(base, 0), after, abandon);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "abandoned");
  EXPECT_EQ(slurp(path), previous);
  EXPECT_FALSE(fs::exists(TempPath(path)));

  fs::create_directory(TempPath(path));  // cannot be removed as a file
  written = Write(path, timeutil::Time::FromUnix(base, 0), after, goOn);
  ASSERT_FALSE(written);
  // Only the step and the path are checked; the system's own reason after the colon is left open.
  EXPECT_THAT(written.error().Message(), HasSubstr("remove " + TempPath(path) + ": "));
  EXPECT_EQ(slurp(path), previous);
  // The directory has to go, or the later write to this path would stop at the same obstacle.
  fs::remove(TempPath(path));

  written = Write(dir.file("no-dir/registry.state"), timeutil::Time::FromUnix(base, 0), after, goOn);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(),
            "create " + dir.file("no-dir/registry.state.tmp") + ": No such file or directory");

  const std::string other = dir.file("other");
  spit(other, "not to be touched");
  // Opening the temporary path for writing would follow this link and overwrite the other file.
  // Write has to remove the link itself and create a new file in its place.
  fs::create_symlink(other, TempPath(path));
  ASSERT_TRUE(Write(path, timeutil::Time::FromUnix(base, 0), after, goOn));
  EXPECT_EQ(slurp(other), "not to be touched");
  // symlink_status looks at the link itself, where a plain exists would answer for the file it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(TempPath(path))));
  // Had the link been renamed onto the path, Load would find the other file's text here and refuse
  // it.
  Result<std::optional<Loaded>> loaded = Load(path, 0);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->Agents.at(0)->ID, "after");
}

}  // namespace
}  // namespace vantrel::state
