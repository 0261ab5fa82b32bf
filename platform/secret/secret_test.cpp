/*
 * Runs ReadFile and ReadTokenFile on real files in a temporary directory made afresh for each
 * test. SetUp creates the directory, write puts files in it, and TearDown removes it with its
 * content. Failures are checked by their message text, and the warning by capturing the log.
 */
#include "platform/secret/secret.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/log/log_capture_test.hpp"

namespace vantrel::secret {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/vantrel-secret-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the path of the file. chmod sets the exact mode, since the one a new file gets from
  // the stream depends on the umask.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

TEST_F(SecretFileTest, TakesTheFirstLineWithoutItsEnding) {
  // The 1500 characters outlast two reads of 512 bytes; the remaining 476 come with the line feed
  // behind them. In "a\rb\n" the carriage return is not at the end of the line, so it stays.
  const struct {
    std::string content;
    std::string secret;
  } cases[] = {
      {"hunter2\n", "hunter2"},
      {"hunter2", "hunter2"},
      {"hunter2\r\n", "hunter2"},
      {"first\nsecond\n", "first"},
      {" spaced  pass \n", " spaced  pass "},
      {"a\rb\n", "a\rb"},
      {std::string(1500, 'x') + "\nrest", std::string(1500, 'x')},  // over several reads
  };
  for (const auto& c : cases) {
    const Result<std::string> got = ReadFile(write("secret", c.content));
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.content) << ": " << got.error().Message();
    EXPECT_EQ(*got, c.secret) << ::testing::PrintToString(c.content);
  }
}

TEST_F(SecretFileTest, RefusesWhatHoldsNoSecretNamingThePath) {
  // The files are written while the table is built, before the loop starts. A directory can be
  // opened read-only, so there it is the read that fails.
  const struct {
    std::string name;
    std::string path;
    std::string cause;
  } cases[] = {
      {"empty file", write("empty", ""), "first line is empty"},
      {"blank first line", write("blank", "\nhunter2\n"), "first line is empty"},
      {"CR LF only", write("crlf", "\r\n"), "first line is empty"},
      {"missing", dir_ + "/missing", "No such file or directory"},
      {"directory", dir_, "Is a directory"},
  };
  for (const auto& c : cases) {
    const Result<std::string> got = ReadFile(c.path);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), "secret file " + c.path + ": " + c.cause) << c.name;
  }
}

TEST_F(SecretFileTest, RefusesAnUnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // With mode 0000 the open itself fails for an ordinary user.
  const std::string path = write("locked", "hunter2\n", 0000);
  const Result<std::string> got = ReadFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "secret file " + path + ": Permission denied");
}

TEST_F(SecretFileTest, WarnsOnlyWhenEveryUserMayRead) {
  testing::LogCapture logs;
  // Group access, as in 0640 and 0660, does not count; only the read bit for others does.
  for (const mode_t mode : {0400, 0600, 0640, 0660}) {
    EXPECT_EQ(ReadFile(write("private", "hunter2\n", mode)), "hunter2") << std::oct << mode;
  }
  EXPECT_THAT(logs.Take(), IsEmpty());

  const std::string open = write("open", "hunter2\n", 0644);
  EXPECT_EQ(ReadFile(open), "hunter2");
  EXPECT_THAT(logs.Take(), ElementsAre("WARN Secret file is readable by every user path=" + open));
}

TEST_F(SecretFileTest, TokenMustBeVisibleASCII) {
  // Passes only because the "\r\n" is removed before the characters are checked.
  EXPECT_EQ(ReadTokenFile(write("token", "abc-DEF_123.~+/=\r\n")), "abc-DEF_123.~+/=");
  // A space (0x20), a tab (0x09), the bytes 0xc3 0xa9 and a 0x07 all lie outside 0x21 to 0x7e.
  for (const std::string bad : {"two words\n", "tab\there\n", "caf\xc3\xa9\n", "bell\x07\n"}) {
    const std::string path = write("token", bad);
    const Result<std::string> got = ReadTokenFile(path);
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(bad);
    EXPECT_THAT(got.error().Message(), HasSubstr(path));
    EXPECT_THAT(got.error().Message(), HasSubstr("visible ASCII"));
  }
  // ReadTokenFile passes an error from ReadFile on unchanged.
  EXPECT_THAT(ReadTokenFile(dir_ + "/none").error().Message(), HasSubstr("No such file"));
}

}  // namespace
}  // namespace vantrel::secret
