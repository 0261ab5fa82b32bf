/*
 * Renders the sign-in page with and without a message and compares the text with literal markup,
 * then renders it into a sink that fails at once. The ordered lists fix where the parts stand, and
 * the counts catch what such a list cannot: extra copies and things that must be absent.
 */
#include "views/login/login.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/html/render_testing.hpp"

namespace vantrel::views::login {
namespace {

using html::test::ContainsInOrder;
using html::test::Count;

TEST(LoginPageTest, DocumentWithoutMessage) {
  const std::string page = html::test::RenderText(LoginPage(""));
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_TRUE(
      ContainsInOrder(page, {
                                R"(<html lang="en">)",
                                "<head>",
                                R"(<meta charset="UTF-8">)",
                                R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)",
                                "<title>Login - Vantrel</title>",
                                "<style>",
                                "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, "
                                "Oxygen, Ubuntu, Cantarell, sans-serif; background: linear-gradient(135deg, "
                                "#0f172a 0%, #1e293b 100%);",
                                "input:focus {",
                                ".btn-login:hover { background-color: #2563eb; }",
                                ".error {",
                                "</style>",
                                "</head>",
                                "<body>",
                                R"(<div class="login-container">)",
                                R"(<div class="login-card">)",
                                "<h1>Vantrel</h1>",
                                R"(<p class="subtitle">System Monitoring Dashboard</p>)",
                                R"(<form method="POST" action="/login">)",
                                R"(<div class="form-group">)",
                                R"(<label for="username">Username</label> )",
                                R"(<input type="text" id="username" name="username" required autofocus>)",
                                R"(<div class="form-group">)",
                                R"(<label for="password">Password</label> )",
                                R"(<input type="password" id="password" name="password" required>)",
                                R"(<button type="submit" class="btn-login">Sign In</button>)",
                                "</form>",
                                "</div>",
                                "</div>",
                                "</body>",
                                "</html>",
                            }));
  // The search is for the attribute, not the bare word, because the stylesheet contains an .error
  // rule even when no box is shown.
  EXPECT_EQ(Count(page, R"(class="error")"), 0u);
  // Unlike the framed pages, this one must not reload itself, since that could interrupt someone
  // typing a password. The next check rules out a script for the same page.
  EXPECT_EQ(Count(page, "refresh"), 0u);
  EXPECT_EQ(Count(page, "<script"), 0u);
  // Without enctype the browser posts the fields in its default URL-encoded form.
  EXPECT_EQ(Count(page, "enctype"), 0u);
}

TEST(LoginPageTest, MessageBoxBetweenSubtitleAndForm) {
  struct Case {
    std::string message, box;
  };
  // The single space shows that the message is not trimmed before the test for empty, so it still
  // gets a box. The last case has the five characters that need escaping, with both quotes
  // expected in numeric form.
  const Case cases[] = {
      {"Invalid credentials", R"(<div class="error">Invalid credentials</div>)"},
      {" ", R"(<div class="error"> </div>)"},
      {R"(<b>"x" & 'y'</b>)", R"(<div class="error">&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;</div>)"},
  };
  for (const Case& c : cases) {
    const std::string page = html::test::RenderText(LoginPage(c.message));
    EXPECT_TRUE(ContainsInOrder(
        page, {"<title>Login - Vantrel</title>", R"(<p class="subtitle">System Monitoring Dashboard</p>)",
               c.box, R"(<form method="POST" action="/login">)"}))
        << c.message;
    // Exactly one box, as the ordered search would accept a second one elsewhere on the page.
    EXPECT_EQ(Count(page, R"(class="error")"), 1u);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
  }
}

// The sink refuses its first chunk, and the page is far longer than the 16 given to the writer, so
// a writer that carried on after the failure would call the sink again. One call therefore shows
// that output stops at the first failure, and the message shows that the sink's own error comes
// back from Render unchanged.
TEST(LoginPageTest, WriteFailureIsReturned) {
  int calls = 0;
  html::Writer w(
      [&calls](std::string_view) -> Status {
        ++calls;
        return Fail("write: connection reset");
      },
      16);
  const Status st = LoginPage("Invalid credentials").Render(w);
  // Stops the test here if rendering succeeded, because the next line reads the error, which
  // exists only after a failure.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write: connection reset");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vantrel::views::login
