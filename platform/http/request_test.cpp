/*
 * Builds requests from literal parts with NewRequest and compares what the accessors answer with
 * tables of expected values. The form tests go through Form, which joins body and query under one
 * field cap and leaves out what cannot be decoded. The multipart tests call ParseMultipartForm
 * directly, because there a malformed body gives an error whose text can be compared. The helpers
 * build bodies with an exact number of fields, and no state is shared between tests.
 */
#include "platform/http/request.hpp"

#include <gtest/gtest.h>

#include "platform/http/mime.hpp"

namespace vantrel::http {
namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Joins n copies of field with "&" between them and none at the end, so the text holds exactly n
// fields: repeat("a", 3) gives "a&a&a". The cap tests depend on that exact count.
std::string repeat(std::string_view field, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.append(i == 0 ? "" : "&").append(field);
  }
  return out;
}

// multipart is a form-data body with one part per name.
std::string multipart(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    // The line break after "v" belongs to the boundary that follows, so the value is "v" alone.
    // The boundary is fixed as "B", and a Content-Type sent with this body has to name the same
    // one.
    out += "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\nv\r\n";
  }
  return out + "--B--\r\n";
}

// The rows fix the edges of the split. Only the first "?" divides, so "/a?b?c" keeps "b?c" as its
// query. "+" stays "+" in a path, a target with a host but no path gets "/", and a broken escape
// leaves the path undecoded while the query is still split off.
TEST(RequestTest, SplitsAndDecodesTheTarget) {
  const struct {
    std::string target, rawPath, path, rawQuery;
    bool valid;
  } cases[] = {
      {"/api/report?id=a", "/api/report", "/api/report", "id=a", true},
      {"/agents/a%20b?x", "/agents/a%20b", "/agents/a b", "x", true},
      {"/a%2Fb", "/a%2Fb", "/a/b", "", true},
      {"/a+b", "/a+b", "/a+b", "", true},
      {"/a?b?c", "/a", "/a", "b?c", true},
      {"/?", "/", "/", "", true},
      {"http://host:8080/api/agents?x=1", "/api/agents", "/api/agents", "x=1", true},
      {"http://host", "/", "/", "", true},
      {"http://host?q", "/", "/", "q", true},
      {"/bad%zz?q", "/bad%zz", "/bad%zz", "q", false},
      {"/bad%4", "/bad%4", "/bad%4", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Request r = NewRequest("GET", c.target);
    EXPECT_EQ(r.Target(), c.target);
    EXPECT_EQ(r.RawPath(), c.rawPath);
    EXPECT_EQ(r.Path(), c.path);
    EXPECT_EQ(r.RawQuery(), c.rawQuery);
    EXPECT_EQ(r.PathValid(), c.valid);
  }
}

// Two lines whose names differ only in case are one header, and the first line wins. A header that
// was not sent gives no value at all, which differs from an empty one.
TEST(RequestTest, HeaderNamesIgnoreCase) {
  const Request r = NewRequest("GET", "/", {{"content-TYPE", "a"}, {"Content-Type", "b"}});
  EXPECT_EQ(r.HeaderValue("Content-Type").value_or(""), "a");
  EXPECT_FALSE(r.HeaderValue("Cookie").has_value());
}

// Every row's query is "id=q", so each expected list ends with that pair. In the first row both
// "id" fields are kept, "1" from the body before "q" from the query. A broken escape in a
// URL-encoded body costs only its own field: "id=%zz&k=v" still gives "k". A body under GET or
// DELETE, or of another content type, adds nothing.
TEST(RequestTest, FormPutsBodyFieldsBeforeQueryFields) {
  const std::string multipart =
      "--XY\r\nContent-Disposition: form-data; name=\"hostname\"\r\n\r\nweb 1\r\n--XY--\r\n";
  // A whole first field, then a part that never ends: the body is malformed.
  const std::string brokenAfterAField =
      "--XY\r\nContent-Disposition: form-data; name=\"hostname\"\r\n\r\nweb 1\r\n"
      "--XY\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n2";
  const struct {
    std::string method, contentType, body;
    Pairs want;
  } cases[] = {
      {"POST",
       "application/x-www-form-urlencoded",
       "hostname=a+b&id=1",
       {{"hostname", "a b"}, {"id", "1"}, {"id", "q"}}},
      {"PUT", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "id=1", {{"id", "1"}, {"id", "q"}}},
      {"PATCH", "application/x-www-form-urlencoded", "id=%zz&k=v", {{"k", "v"}, {"id", "q"}}},
      {"POST", "multipart/form-data; boundary=XY", multipart, {{"hostname", "web 1"}, {"id", "q"}}},
      {"POST", "multipart/form-data; boundary=\"XY\"", multipart, {{"hostname", "web 1"}, {"id", "q"}}},
      {"POST", "multipart/form-data; boundary=XZ", multipart, {{"id", "q"}}},
      // A malformed body gives none of its fields, not even those read before the fault; the
      // query's fields still count.
      {"POST", "multipart/form-data; boundary=XY", brokenAfterAField, {{"id", "q"}}},
      {"POST", "multipart/form-data", multipart, {{"id", "q"}}},
      {"POST", "text/plain", "id=1", {{"id", "q"}}},
      {"POST", "", "id=1", {{"id", "q"}}},
      {"GET", "application/x-www-form-urlencoded", "id=1", {{"id", "q"}}},
      {"DELETE", "application/x-www-form-urlencoded", "id=1", {{"id", "q"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.contentType + " " + c.body);
    std::vector<Request::Header> headers;
    // The row with an empty type sends no Content-Type header at all, rather than one with an
    // empty value.
    if (!c.contentType.empty()) {
      headers.emplace_back("Content-Type", c.contentType);
    }
    const Request r = NewRequest(c.method, "/x?id=q", headers, c.body);
    ASSERT_NE(r.Form(), nullptr);
    EXPECT_EQ(r.Form()->Pairs(), c.want);
    // This compares pointers, not contents: both calls must return the same stored object.
    EXPECT_EQ(r.Form(), r.Form());
  }
}

// Body and query draw on one count. A body of MaxFormFields fields passes alone, but a single "b"
// in the query then takes it over the cap. A text/plain body over the cap is accepted because its
// fields are never read.
TEST(RequestTest, FormOfTooManyFieldsIsRefused) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::string formData = "multipart/form-data; boundary=B";
  const std::vector<std::string> fullParts(MaxFormFields, "a");
  std::vector<std::string> overParts = fullParts;
  overParts.push_back("b");
  std::vector<std::string> uncountedParts = fullParts;
  // Twice MaxFormFields parts in all, half of them "agent_ids". The row passes only because that
  // name is left out of the count.
  uncountedParts.insert(uncountedParts.end(), MaxFormFields, "agent_ids");
  const struct {
    std::string name, contentType, body, query;
    std::string_view uncounted;
    bool accepted;
  } cases[] = {
      {"at the cap", urlencoded, repeat("a", MaxFormFields), "", {}, true},
      {"one over", urlencoded, repeat("a", MaxFormFields + 1), "", {}, false},
      {"the query counts", urlencoded, repeat("a", MaxFormFields), "b", {}, false},
      {"the query alone", "", "", repeat("a", MaxFormFields + 1), {}, false},
      {"a body not read as a form counts nothing",
       "text/plain",
       repeat("a", MaxFormFields + 1),
       "b",
       {},
       true},
      {"uncounted in body and query", urlencoded,
       repeat("agent_ids=x", 2 * MaxFormFields) + "&" + repeat("a", MaxFormFields), "agent_ids=y",
       "agent_ids", true},
      {"parts at the cap", formData, multipart(fullParts), "", {}, true},
      {"parts one over", formData, multipart(overParts), "", {}, false},
      {"parts and the query", formData, multipart(fullParts), "b", {}, false},
      {"uncounted parts", formData, multipart(uncountedParts), "", "agent_ids", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Request::Header> headers;
    if (!c.contentType.empty()) {
      headers.emplace_back("Content-Type", c.contentType);
    }
    // For rows without a query the target is "/x?", whose query holds no fields and so adds
    // nothing to the count.
    const Request r = NewRequest("POST", "/x?" + c.query, headers, c.body);
    const Values* form = r.Form(c.uncounted);
    EXPECT_EQ(form != nullptr, c.accepted);
    // Read once: a later call gets the same answer, whatever its uncounted key.
    EXPECT_EQ(r.Form(c.uncounted.empty() ? "a" : std::string_view()), form);
  }
  // The uncounted fields are all there.
  const Request r = NewRequest("POST", "/x?agent_ids=q", {{"Content-Type", urlencoded}},
                               repeat("agent_ids=x", 3 * MaxFormFields));
  ASSERT_NE(r.Form("agent_ids"), nullptr);
  // The extra one is "agent_ids=q" from the query. This call names no uncounted key and still gets
  // the form that the call above read.
  EXPECT_EQ(r.Form()->GetAll("agent_ids").size(), 3 * MaxFormFields + 1);
}

// Of the four parts two remain: the one with a filename is a file, and the attachment is not
// form-data. Text before the first boundary and after the closing one is skipped. Only the line
// break directly before a boundary is cut, so "two\r\nlines" keeps its inner one.
TEST(MultipartTest, ReadsFieldsAndLeavesFilesOut) {
  const std::string body =
      "preamble\r\n"
      "--b0undary\r\n"
      "Content-Disposition: form-data; name=\"agent_ids\"\r\n"
      "\r\n"
      "a\r\n"
      "--b0undary\r\n"
      "Content-Type: text/plain\r\n"
      "content-disposition: form-data; name=\"upload\"; filename=\"x.txt\"\r\n"
      "\r\n"
      "file bytes\r\n"
      "--b0undary\r\n"
      "Content-Disposition: attachment; name=\"other\"\r\n"
      "\r\n"
      "ignored\r\n"
      "--b0undary\r\n"
      "Content-Disposition: form-data; name=\"agent_ids\"\r\n"
      "\r\n"
      "two\r\nlines\r\n"
      "--b0undary--\r\n"
      "epilogue";
  const Result<Values> v = ParseMultipartForm(body, "b0undary");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Pairs(), (Pairs{{"agent_ids", "a"}, {"agent_ids", "two\r\nlines"}}));
}

// A body cut short anywhere is malformed: it is an error, never a partial form.
TEST(MultipartTest, TruncatedBodiesAreErrors) {
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--";
  // n stops short of the full size, so the cuts run from the empty body to one that lacks only the
  // last "-". The whole body, which has no line break after "--B--", must then parse.
  for (std::size_t n = 0; n < body.size(); ++n) {
    const Result<Values> v = ParseMultipartForm(body.substr(0, n), "B");
    ASSERT_FALSE(v) << n;
    // Only the prefix is compared, since the rest of the message depends on where the cut falls.
    EXPECT_TRUE(v.error().Message().starts_with("multipart: ")) << n;
  }
  const Result<Values> v = ParseMultipartForm(body, "B");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Pairs(), (Pairs{{"a", "1"}, {"b", "2"}}));
}

// Every part counts, files and parts without a form-data name too; reading stops at the first
// part over the cap, before its content, so what follows it need not be well formed.
TEST(MultipartTest, PartsOverTheCapAreAnError) {
  const std::string file = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nv\r\n";
  const std::string nameless = "--B\r\nContent-Type: text/plain\r\n\r\nv\r\n";
  const std::string field = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  const std::string body =
      file + nameless + field + "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever closed";
  // The file, the nameless part and the field use up the cap of 3, so the fourth part is the one
  // refused.
  FieldCount count({}, 3);
  const Result<Values> v = ParseMultipartForm(body, "B", count);
  ASSERT_FALSE(v);
  // The message names the cap and not the missing closing boundary, which shows that the fourth
  // part's content was not read.
  EXPECT_EQ(v.error().Message(), "multipart: too many fields");
  EXPECT_TRUE(count.Exceeded());

  // A new count is needed because the first one is already exceeded. The same three parts, now
  // closed, stand exactly at the cap and pass.
  FieldCount enough({}, 3);
  const Result<Values> three = ParseMultipartForm(file + nameless + field + "--B--", "B", enough);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Pairs(), (Pairs{{"a", "v"}}));
  EXPECT_FALSE(enough.Exceeded());
}

// The rows go through the body in reading order: boundary, opening line, part headers, part
// content. Messages are compared whole, so a change of wording has to be made here too.
TEST(MultipartTest, MalformedBodiesSayWhatIsWrong) {
  const struct {
    std::string boundary, body, error;
  } cases[] = {
      {"", "--\r\n\r\n\r\n----", "multipart: no boundary"},
      {"B", "", "multipart: no opening boundary"},
      {"B", "no boundary at all", "multipart: no opening boundary"},
      {"B", "--B junk\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--B--",
       "multipart: malformed boundary line"},
      {"B", "--B\r\nContent-Disposition: form-data; name=a", "multipart: part headers not ended"},
      {"B", "--B\r\nContent-Disposition form-data\r\n\r\nx\r\n--B--",
       "multipart: part header without a colon"},
      {"B", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nx",
       "multipart: part not closed by a boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Result<Values> v = ParseMultipartForm(c.body, c.boundary);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.error);
  }
}

// Quotes around a whole value are removed, while spaces and commas inside it are kept. A value
// with a stray quote, a backslash or a control byte is skipped and the search goes on, so a later
// valid cookie can answer, as "ok" does. An empty value counts as found and differs from no
// cookie. Names are case-sensitive, and a name without "=" is no cookie.
TEST(RequestTest, CookieIsTheFirstValidOneOfThatName) {
  const struct {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"session_token=abc"}, "abc"},
      {{"theme=dark; session_token=abc; session_token=def"}, "abc"},
      {{"theme=dark;session_token=abc"}, "abc"},
      {{"  session_token=abc  "}, "abc"},
      {{"theme=dark", "session_token=abc"}, "abc"},
      {{"session_token=\"abc\""}, "abc"},
      {{"session_token="}, ""},
      {{"session_token=\"\""}, ""},
      {{"session_token=a b,c"}, "a b,c"},
      {{"session_token=a\"b; session_token=ok"}, "ok"},
      {{"session_token=a\\b"}, std::nullopt},
      {{"session_token=\x01"}, std::nullopt},
      {{"session_token=\"abc"}, std::nullopt},
      {{"session_token"}, std::nullopt},
      {{"Session_Token=abc"}, std::nullopt},
      {{"other=1; x y=2; session_token=v"}, "v"},
  };
  for (const auto& c : cases) {
    std::vector<Request::Header> headers;
    for (const auto& h : c.headers) {
      headers.emplace_back("Cookie", h);
    }
    // The row without headers needs its own label, because back() on an empty vector is undefined.
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers.back());
    const Request r = NewRequest("GET", "/", headers);
    EXPECT_EQ(r.Cookie("session_token"), c.want);
  }
}

}  // namespace
}  // namespace vantrel::http
