#include "platform/http/values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseQueryTest, DecodesPairsAndSkipsBrokenOnes) {
  const struct {
    std::string raw;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"id=a&b=2", {{"id", "a"}, {"b", "2"}}},
      {"id=1&id=2", {{"id", "1"}, {"id", "2"}}},
      {"a+b=c%20d+e", {{"a b", "c d e"}}},
      {"k=%41%2f%2B", {{"k", "A/+"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"flag", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"x=%zz&y=1", {{"y", "1"}}},
      {"x=%4&y=%&z=1", {{"z", "1"}}},
      {"%zz=1&y=2", {{"y", "2"}}},
      {"x=1;y=2&z=3", {{"z", "3"}}},
      {"id=%E2%9C%93", {{"id", "\xE2\x9C\x93"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ParseQuery(c.raw).Pairs(), c.want);
  }
}

TEST(ValuesTest, LookupsKeepOrderAndMissingIsEmpty) {
  const Values v = ParseQuery("agent_ids=b&x=1&agent_ids=a&empty=");
  EXPECT_EQ(v.Get("agent_ids"), "b");
  EXPECT_THAT(v.GetAll("agent_ids"), ::testing::ElementsAre("b", "a"));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_TRUE(v.GetAll("missing").empty());
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_FALSE(v.Has("missing"));
}

TEST(UnescapeTest, DecodesOrRefusesTheWhole) {
  const struct {
    std::string_view in;
    bool plusAsSpace;
    std::optional<std::string> want;
  } cases[] = {
      {"/a+b%20c", false, "/a+b c"},
      {"a+b", true, "a b"},
      {"", false, ""},
      {"%2f%2F%41%e9", false, "//A\xe9"},
      {"%00%0D%0A", false, std::string("\0\r\n", 3)},
      {"%2520", false, "%20"},  // decoded once only
      {"%g0", false, std::nullopt},
      {"abc%2", false, std::nullopt},
      {"abc%", true, std::nullopt},
      {"ok%zz+", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Unescape(c.in, c.plusAsSpace), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vantrel::http
