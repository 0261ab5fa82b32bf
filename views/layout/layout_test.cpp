/*
 * Renders the page frame to text around a fixed paragraph and compares it with literal markup,
 * then checks the stylesheet constant on its own. The frame and title tests go through RenderText,
 * while the failure test builds its own Writer, because it has to decide at which chunk the output
 * breaks. The tests share no state, so they can run in any order.
 */
#include "views/layout/layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/html/render_testing.hpp"
#include "views/layout/stylesheet.hpp"

namespace vantrel::views::layout {
namespace {

using html::test::ContainsInOrder;

// Raw puts the tags on the page unescaped, so the tests can look for the paragraph literally. The
// lambda passes on the result of Raw as its own.
html::Component marker() {
  return html::Component([](html::Writer& w) { return w.Raw("<p>CONTENT</p>"); });
}

TEST(BaseLayoutTest, FrameAroundContent) {
  const std::string page = html::test::RenderText(BaseLayout("Dashboard", marker()));
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  // The pieces stand in document order. The two closing div tags after the form end nav-links and
  // header-container, the one after the marker ends container.
  EXPECT_TRUE(
      ContainsInOrder(page, {
                                R"(<html lang="en">)",
                                "<head>",
                                R"(<meta charset="UTF-8">)",
                                R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)",
                                R"(<noscript><meta http-equiv="refresh" content="5"></noscript>)",
                                "<script>",
                                "location.reload()",
                                "</script>",
                                "<title>Dashboard - Vantrel</title>",
                                "<style>",
                                "</style>",
                                "</head>",
                                "<body>",
                                "<header>",
                                R"(<div class="header-container">)",
                                "<h1>Vantrel</h1>",
                                R"(<div class="nav-links">)",
                                R"(<a href="/">Dashboard</a>)",
                                R"(<form method="POST" action="/logout" style="margin: 0;">)",
                                R"(<button type="submit" class="logout-btn">Logout</button>)",
                                "</form>",
                                "</div>",
                                "</div>",
                                "</header>",
                                "<main>",
                                R"(<div class="container">)",
                                "<p>CONTENT</p>",
                                "</div>",
                                "</main>",
                                "</body>",
                                "</html>",
                            }));
  // The reload is the frame's only script; the browser tests drive it.
  EXPECT_EQ(html::test::Count(page, "<script"), 1u);
  // The ordered search would not notice a second copy of the content, so the count rules that out.
  EXPECT_EQ(html::test::Count(page, "<p>CONTENT</p>"), 1u);
}

TEST(BaseLayoutTest, TitleIsEscapedText) {
  struct Case {
    std::string title, want;
  };
  // An empty title keeps the separator with its leading space, non-ASCII letters pass through
  // unchanged, and the five markup characters become entities, both quotes in numeric form (34 and
  // 39).
  const std::vector<Case> cases = {
      {"", "<title> - Vantrel</title>"},
      {"Überwachung ñ", "<title>Überwachung ñ - Vantrel</title>"},
      {R"(<b>"x" & 'y'</b>)", "<title>&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt; - Vantrel</title>"},
  };
  for (const Case& c : cases) {
    const std::string page = html::test::RenderText(BaseLayout(c.title, marker()));
    EXPECT_NE(page.find(c.want), std::string::npos) << c.title;
    // The frame's own script and stylesheet do not contain this tag, so a hit could only come from
    // an unescaped title.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
  }
}

TEST(BaseLayoutTest, AFailureInTheContentEndsTheFrame) {
  // The lambda returns nothing, so the result of Raw is dropped here and the failure can reach
  // Render's result only through the writer.
  const html::Component content([](html::Writer& w) { w.Raw("<p>half</p>"); });
  std::string out;
  // The sink fails once the collected output ends in <p>, which first happens inside the content,
  // as the frame before it does not hold that text. The check runs once per chunk, so a chunk has
  // to end right there, hence the 1 as second argument. If <p> and half came in one chunk, the
  // failure would not fire.
  html::Writer w(
      [&out](std::string_view chunk) -> Status {
        out.append(chunk);
        if (out.ends_with("<p>")) return Fail("write: broken pipe");
        return {};
      },
      1);
  const Status st = BaseLayout("x", content).Render(w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write: broken pipe");
  // The writer stays failed after Render has returned. The ending checked next shows that neither
  // the rest of the paragraph nor the frame's closing tags reached the sink.
  EXPECT_FALSE(w.Flush());
  EXPECT_TRUE(out.ends_with("<div class=\"container\">\n<p>")) << out.substr(out.size() - 40);
}

TEST(StylesheetTest, RulesInCascadeOrder) {
  // Level classes must come after the fill and the danger button after the plain one, or the
  // later, equally weighted rule would repaint them.
  EXPECT_TRUE(ContainsInOrder(Stylesheet, {
                                              "* {",
                                              "body {",
                                              "header {",
                                              ".header-container {",
                                              "a {",
                                              "a:hover { color: #60a5fa; }",
                                              ".card:hover { border-color: #3b82f6; }",
                                              ".status-green { background-color: #10b981;",
                                              ".status-red { background-color: #ef4444;",
                                              ".progress-fill { height: 100%; background-color: #3b82f6;",
                                              ".progress-high { background-color: #ef4444; }",
                                              ".progress-medium { background-color: #f59e0b; }",
                                              ".btn {",
                                              ".btn:hover { background-color: #2563eb; }",
                                              ".btn-danger { background-color: #ef4444; }",
                                              ".btn-danger:hover { background-color: #dc2626; }",
                                              ".alert-warning {",
                                              ".alert-info {",
                                              "tr:hover { background-color: #1e293b; }",
                                              ".logout-btn:hover { background-color: #475569; }",
                                              ".back-link:hover { text-decoration: underline; }",
                                          }));
  // One set of rules serves every screen width; the grid adapts through auto-fit instead. At a
  // 16px root size, two 300px columns and the 24px gap need 624px, so a 700px grid shows two
  // columns and a 600px grid one.
  EXPECT_EQ(html::test::Count(Stylesheet, "@media"), 0u);
}

}  // namespace
}  // namespace vantrel::views::layout
