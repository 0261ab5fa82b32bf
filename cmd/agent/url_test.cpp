#include "cmd/agent/url.hpp"

#include <gtest/gtest.h>

namespace vantrel::agent {
namespace {

TEST(NormalizeURLTest, Table) {
  const struct {
    const char* server;
    const char* want;
  } cases[] = {
      {"hub", "http://hub:8080"},
      {"hub:9000", "http://hub:9000"},
      {"10.0.0.5", "http://10.0.0.5:8080"},
      {"https://hub", "https://hub:8080"},
      {"HTTP://Hub", "http://Hub:8080"},
      {"http://hub/base/", "http://hub:8080"},
      {"http://hub:9000/base/", "http://hub:9000/base/"},
      {"http://hub:", "http://hub:8080"},
      {"http://[::1]", "http://[::1]:8080"},
      {"http://[::1]:9000/x", "http://[::1]:9000/x"},
      {"hub:abc", "http://hub:abc"},
      {"http://user:secret@hub/x?q=1#f", "http://hub:8080"},
      {"http://user@hub:9000/", "http://user@hub:9000/"},
      {"hub/base?q=1", "http://hub:8080"},
      {"hub name", "http://hub name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeURL(c.server), c.want) << c.server;
  }
}

TEST(ReportURLTest, ServerURLUsedAsGiven) {
  EXPECT_EQ(reportURL("http://hub:8080", "web#1 +%"), "http://hub:8080/api/report?id=web%231%20%2B%25");
  EXPECT_EQ(reportURL("http://hub:8080", "web-1.prod_a~Z9/h\xc3\xa9"),
            "http://hub:8080/api/report?id=web-1.prod_a~Z9%2Fh%C3%A9");
  EXPECT_EQ(reportURL("http://hub:9000/", "a"), "http://hub:9000//api/report?id=a");
}

}  // namespace
}  // namespace vantrel::agent
