#include "cmd/agent/cafile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vantrel::agent {
namespace {

namespace fs = std::filesystem;

const std::string block =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkTCB+wIJAKHBfpegPjMCMA0GCSqGSIb3DQEBCwUAMBExDzANBgNVBAMMBnJv\n"
    "b3RDQTAeFw0yNjAxMDEwMDAwMDBaFw0zNjAxMDEwMDAwMDBaMBExDzANBgNVBAMM\n"
    "BnJvb3RDQQ==\n"
    "-----END CERTIFICATE-----\n";

class CAFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantrel-cafile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(CAFileTest, NeedsAReadableFileWithAWholeCertificateBlock) {
  const std::string big = write("big.pem", block);
  fs::resize_file(big, (16u << 20) + 1);
  const std::string locked = write("locked", block);
  fs::permissions(locked, fs::perms::none);
  const bool root = ::geteuid() == 0;  // root reads a file of any mode

  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> error;  // none: usable
  } cases[] = {
      {"missing file", (dir_ / "nope.pem").string(), "open: No such file or directory"},
      {"a directory", dir_.string(), "read: Is a directory"},
      {"no read permission", locked,
       root ? std::nullopt : std::optional<std::string>("open: Permission denied")},
      {"empty", write("empty.pem", ""), "file is empty"},
      {"larger than any bundle", big, "file is larger than 16 MiB"},
      {"no block", write("text.pem", "roots go here\n"), "no -----BEGIN CERTIFICATE----- line"},
      {"only a key block", write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n"),
       "no -----BEGIN CERTIFICATE----- line"},
      {"BEGIN indented", write("indent.pem", " " + block), "no -----BEGIN CERTIFICATE----- line"},
      {"BEGIN without END", write("open.pem", block.substr(0, block.find("-----END"))),
       "a certificate block has no -----END CERTIFICATE----- line"},
      {"BEGIN then BEGIN",
       write("twice.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n" + block.substr(0, block.find("-----END"))),
       "a certificate block has no -----END CERTIFICATE----- line"},
      {"empty block", write("hollow.pem", "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n"),
       "a certificate block is empty"},
      {"text inside a block",
       write("junk.pem", "-----BEGIN CERTIFICATE-----\nMIIB\nnot base64!\nMIIB\n-----END CERTIFICATE-----\n"),
       "a certificate block holds a line that is not base64"},
      {"a valid block", write("root.pem", block), std::nullopt},
      {"a valid block without the last line feed", write("nofeed.pem", block.substr(0, block.size() - 1)),
       std::nullopt},
      {"a block among other text",
       write("bundle.pem",
             "# private roots\nsubject=CN = rootCA\n\n-----BEGIN PRIVATE KEY-----\nMIIB\n"
             "-----END PRIVATE KEY-----\n" +
                 block + "trailing words\n"),
       std::nullopt},
      {"a broken block, then a whole one",
       write("mixed.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n?\n-----END CERTIFICATE-----\n" + block),
       std::nullopt},
      {"CRLF line ends and trailing blanks",
       write("crlf.pem", "-----BEGIN CERTIFICATE-----  \r\nMIIB\r\n-----END CERTIFICATE-----\r\n"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = checkCAFile(c.path);
    if (c.error) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Message(), *c.error);
    } else {
      EXPECT_TRUE(status.has_value()) << status.error().Message();
    }
  }
}

}  // namespace
}  // namespace vantrel::agent
