/*
 * Checks how form and query text is decoded, stored, looked up and capped. Table cases go through
 * one function each and name the failing input; the cap tests build long inputs with repeat and
 * then check both the counter and the fields stored before the stop.
 */
#include "platform/http/values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// repeat joins n copies of field with "&".
std::string repeat(std::string_view field, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.append(i == 0 ? "" : "&").append(field);
  }
  return out;
}

TEST(ParseQueryTest, DecodesPairsAndSkipsBrokenOnes) {
  // Pairs are split at "&" before anything is decoded, so a broken escape costs only its own pair:
  // "x=%4&y=%&z=1" still yields z. "x=1;y=2" is a single pair and is dropped whole.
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
    // Pairs() refers into the temporary Values, which lives until the comparison is done; a list
    // kept in a variable would dangle.
    EXPECT_EQ(ParseQuery(c.raw).Pairs(), c.want);
  }
}

TEST(ValuesTest, LookupsKeepOrderAndMissingIsEmpty) {
  const Values v = ParseQuery("agent_ids=b&x=1&agent_ids=a&empty=");
  EXPECT_EQ(v.Get("agent_ids"), "b");
  EXPECT_THAT(v.GetAll("agent_ids"), ::testing::ElementsAre("b", "a"));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_TRUE(v.GetAll("missing").empty());
  // Get returns empty text for this key and for a missing one alike; only Has tells them apart.
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_FALSE(v.Has("missing"));
}

TEST(ValuesTest, AddedFieldsReadBackInOrder) {
  const std::string big(300, 'x');
  Values v;
  EXPECT_TRUE(v.Empty());
  v.Add("k", "1");
  // An empty key with an empty value is still a field, hence the size of 4 below.
  v.Add("", "");
  v.Add("long key", big);
  v.Add("k", "2");
  // The views are taken after the last Add, since a later one may move the text they point into.
  EXPECT_EQ(v.Pairs(), (Pairs{{"k", "1"}, {"", ""}, {"long key", big}, {"k", "2"}}));
  std::vector<std::string_view> each;
  v.Each("k", [&each](std::string_view value) { each.push_back(value); });
  EXPECT_EQ(each, v.GetAll("k"));
  EXPECT_EQ(v.Size(), 4u);
}

TEST(AppendQueryTest, StopsAtTheFirstFieldOverTheCap) {
  const std::string full = repeat("a", MaxFormFields);
  // full uses up the cap, so what follows it decides each case. Keys are compared decoded:
  // "agent%5Fids" is the uncounted key, "agent+ids" becomes "agent ids" and counts. The key is
  // judged before the value is decoded, so "agent_ids=%zz" passes the count although it is not
  // stored.
  const struct {
    std::string name, raw;
    std::string_view uncounted;
    bool accepted;
  } cases[] = {
      {"at the cap", full, {}, true},
      {"one over", full + "&b=1", {}, false},
      {"empty pairs are not fields", "&&" + full + "&&&", {}, true},
      {"an undecodable pair counts", full + "&%zz=1", {}, false},
      {"a pair with ; counts", full + "&x=1;2", {}, false},
      {"uncounted key", full + "&" + repeat("agent_ids=1", 2 * MaxFormFields), "agent_ids", true},
      {"uncounted key escaped", full + "&agent%5Fids=1", "agent_ids", true},
      {"uncounted key with a broken value", full + "&agent_ids=%zz", "agent_ids", true},
      {"a key like the uncounted one counts", full + "&agent+ids=1", "agent_ids", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values v;
    FieldCount count(c.uncounted);
    EXPECT_EQ(AppendQuery(v, c.raw, count), c.accepted);
    EXPECT_EQ(count.Exceeded(), !c.accepted);
    if (!c.accepted) {
      // Nothing after the field over the cap was read.
      EXPECT_EQ(v.Size(), MaxFormFields);
    }
  }
}

// The count runs across calls: a request's body and query share one cap.
TEST(AppendQueryTest, CountSpansCalls) {
  Values v;
  FieldCount count;
  // This takes 9,999 of the 10,000 fields; "b" takes the last and "c" is refused, leaving the
  // earlier fields in place.
  EXPECT_TRUE(AppendQuery(v, repeat("a", MaxFormFields - 1), count));
  EXPECT_TRUE(AppendQuery(v, "b", count));
  EXPECT_FALSE(AppendQuery(v, "c", count));
  EXPECT_TRUE(v.Has("b"));
  EXPECT_FALSE(v.Has("c"));
}

TEST(UnescapeTest, DecodesOrRefusesTheWhole) {
  // The optional separates an empty result from a refusal. In "abc%2" the "%" is at 3 and the size
  // is 5, so the second digit is missing; "ok%zz+" is refused although "ok" was already decoded.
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
