/*
 * Holds the template code to its rules from both ends. The first tests call the internals
 * directly: they list the pieces of a compiled template, feed malformed sources to parse as
 * run-time strings, and ask match about types alone. The later ones render through Write and
 * compare bytes, so they cover the escaping of each hole kind, the order of the values and the way
 * a failing sink stops the output. Sources that must not compile at all cannot stand here, since
 * one of them would stop the whole test from building.
 */
#include "platform/html/template.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/render_testing.hpp"

namespace vantrel::html {
namespace {

using internal::Fault;
using internal::Mismatch;
using internal::NamedValue;
using internal::PieceKind;

// What a template splits into, a piece per line: a literal's bytes, or a hole's kind and name.
template <TemplateText Source>
std::vector<std::string> pieces() {
  using C = internal::Compiled<Source>;
  std::vector<std::string> out;
  // A literal piece carries only Begin and Size, an index into the Bytes that all literals of the
  // template share. Those bytes are already unescaped, so a doubled brace shows up here as a
  // single one.
  for (const internal::Piece& p : C::Runs.Pieces) {
    switch (p.Kind) {
      case PieceKind::Literal:
        // The quotes keep a literal apart from a hole: the literal "text a" prints as 'text a',
        // the text hole a as text a.
        out.push_back("'" + std::string(C::Runs.Bytes.data() + p.Begin, p.Size) + "'");
        break;
      case PieceKind::Text:
        out.push_back("text " + std::string(C::holeName(p)));
        break;
      case PieceKind::Path:
        out.push_back("path " + std::string(C::holeName(p)));
        break;
      case PieceKind::Html:
        out.push_back("html " + std::string(C::holeName(p)));
        break;
    }
  }
  return out;
}

using Pieces = std::vector<std::string>;

TEST(TemplateTest, SplitsIntoLiteralRunsAndHoles) {
  // An empty template has no pieces at all, not one empty literal.
  EXPECT_EQ(pieces<"">(), Pieces{});
  EXPECT_EQ(pieces<"<p>plain</p>">(), Pieces{"'<p>plain</p>'"});
  EXPECT_EQ(pieces<R"(<a href="/agents/{id:path}">{hostname}</a>)">(),
            (Pieces{R"('<a href="/agents/')", "path id", R"('">')", "text hostname", "'</a>'"}));
  // Holes side by side, at both ends, and one name twice.
  EXPECT_EQ(pieces<"{a}{b:html}-{a:path}">(), (Pieces{"text a", "html b", "'-'", "path a"}));
  // Escaped braces join the literal run around them.
  EXPECT_EQ(pieces<"f() {{ x; }}">(), Pieces{"'f() { x; }'"});
  // Braces pair up from the left: "{{" gives "{", the x is plain text, "}}" gives "}", so no hole
  // opens.
  EXPECT_EQ(pieces<"{{x}}">(), Pieces{"'{x}'"});
  // Here the first two braces are the escaped one and the third opens the hole. The first "}"
  // closes it, and the two left over make the literal "}".
  EXPECT_EQ(pieces<"{{{x}}}">(), (Pieces{"'{'", "text x", "'}'"}));
  // The hole takes the first "}" and the remaining pair is an escaped brace. With one "}" fewer
  // the last would stand alone, which is the StrayClose of "{a}}" below.
  EXPECT_EQ(pieces<"{x_2}}}">(), (Pieces{"text x_2", "'}'"}));
}

TEST(TemplateTest, MalformedTemplatesAreFaults) {
  // A hole's content runs to the next "}", so "{a{b}" has the name "a{b" and is a BadName, while
  // "<p>{name</p>" has no "}" left and is unclosed. The kind is what follows the first colon:
  // "{a:path:html}" asks for the kind "path:html", which is unknown. Names may hold capitals,
  // kinds may not.
  const struct {
    std::string_view source;
    Fault want;
  } cases[] = {
      {"{{}}", Fault::None},
      {"{a_1:path}{B:html}{c}", Fault::None},
      {"{", Fault::UnclosedHole},
      {"<p>{name</p>", Fault::UnclosedHole},
      {"{a}{", Fault::UnclosedHole},
      {"}", Fault::StrayClose},
      {"a}b", Fault::StrayClose},
      {"{a}}", Fault::StrayClose},
      {"{}", Fault::BadName},
      {"{1a}", Fault::BadName},
      {"{_a}", Fault::BadName},
      {"{ a}", Fault::BadName},
      {"{a-b}", Fault::BadName},
      {"{a{b}", Fault::BadName},
      {"{:html}", Fault::BadName},
      {"{a:}", Fault::UnknownKind},
      {"{a:text}", Fault::UnknownKind},
      {"{a:HTML}", Fault::UnknownKind},
      {"{a:path:html}", Fault::UnknownKind},
  };
  for (const auto& c : cases) {
    // Only the fault is compared. As an argument of Write the same source would break the build,
    // as the unescaped script braces in the misuse file do.
    EXPECT_EQ(internal::parse(c.source, nullptr, nullptr).Problem, c.want) << c.source;
  }
}

TEST(TemplateTest, ValuesAreMatchedToHolesByName) {
  using Str = std::string;
  // Neither lambda is ever called. Only their types matter, because match gets its whole input as
  // template arguments.
  const auto format = [](std::string&) {};
  const auto render = [](Writer&) {};
  using Format = decltype(format);
  using Render = decltype(render);
  EXPECT_EQ((internal::match<"">()), Mismatch::None);
  // The values come in the order c, a, b and the holes in the order a, b, c: position plays no
  // part.
  EXPECT_EQ((internal::match<"{a}{b:path}{c:html}", NamedValue<"c", Component>, NamedValue<"a", Str>,
                             NamedValue<"b", std::string_view>>()),
            Mismatch::None);
  // One string may fill several holes, and each hole escapes it in its own way.
  EXPECT_EQ((internal::match<"{a}{a:path}{a:html}", NamedValue<"a", Str>>()), Mismatch::None);
  EXPECT_EQ((internal::match<"{a}{b}", NamedValue<"a", Str>>()), Mismatch::HoleWithoutValue);
  // A misspelt name is reported as the name, not as the hole it leaves empty.
  EXPECT_EQ((internal::match<"{hostname}", NamedValue<"hostnme", Str>>()), Mismatch::ValueWithoutHole);
  EXPECT_EQ((internal::match<"{a}", NamedValue<"a", Str>, NamedValue<"b", Str>>()),
            Mismatch::ValueWithoutHole);
  EXPECT_EQ((internal::match<"plain", NamedValue<"a", Str>>()), Mismatch::ValueWithoutHole);
  // Both values would fit the hole, so the repeated name itself is the mistake.
  EXPECT_EQ((internal::match<"{a}", NamedValue<"a", Str>, NamedValue<"a", Str>>()), Mismatch::NameTwice);
  // What each kind of hole takes.
  EXPECT_EQ((internal::match<"{a}", NamedValue<"a", const char*>>()), Mismatch::None);
  EXPECT_EQ((internal::match<"{a}", NamedValue<"a", Format>>()), Mismatch::None);
  // A text hole takes a function that appends to a string, not one that writes to the Writer: the
  // latter could emit markup through Raw.
  EXPECT_EQ((internal::match<"{a}", NamedValue<"a", Render>>()), Mismatch::WrongKind);
  EXPECT_EQ((internal::match<"{a}", NamedValue<"a", Component>>()), Mismatch::WrongKind);
  // Numbers are not converted. A caller passes a formatter that appends std::to_string(n), as the
  // row tests below do.
  EXPECT_EQ((internal::match<"{a}", NamedValue<"a", int>>()), Mismatch::WrongKind);
  // A path hole takes strings only, not even the formatter that a text hole accepts.
  EXPECT_EQ((internal::match<"{a:path}", NamedValue<"a", Format>>()), Mismatch::WrongKind);
  EXPECT_EQ((internal::match<"{a:path}", NamedValue<"a", Component>>()), Mismatch::WrongKind);
  EXPECT_EQ((internal::match<"{a:html}", NamedValue<"a", Render>>()), Mismatch::None);
  EXPECT_EQ((internal::match<"{a:html}", NamedValue<"a", Format>>()), Mismatch::WrongKind);
  // One value, two holes: it must fit both.
  EXPECT_EQ((internal::match<"{a}{a:html}", NamedValue<"a", Format>>()), Mismatch::WrongKind);
}

TEST(TemplateTest, EachHoleKindWritesItsWay) {
  const std::string hostile = R"(<b>"x" & 'y'</b>)";
  const std::string escaped = "&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;";
  const Component inner([](Writer& w) { w.Text("<i>"); });
  const Component page([&](Writer& w) {
    // The value s fills two holes, once as text and once as a path segment. An html hole adds no
    // escaping of its own: "<hr>" goes out as it is, and the "<i>" of inner is escaped only
    // because inner writes it through Text.
    Write<"[{s}|{v}|{f}|{raw:html}|{c:html}|{r:html}|{s:path}]">(
        w, Arg<"s">(hostile), Arg<"v">(std::string_view("a&b")),
        Arg<"f">([](std::string& out) { out.append("1 < 2"); }), Arg<"raw">("<hr>"), Arg<"c">(inner),
        Arg<"r">([](Writer& out) { out.Raw("<br>"); }));
  });
  EXPECT_EQ(test::RenderText(page), "[" + escaped + "|a&amp;b|1 &lt; 2|<hr>|&lt;i&gt;|<br>|" +
                                        "%3Cb%3E%22x%22%20&amp;%20&#39;y&#39;%3C%2Fb%3E]");
}

// Percent-escaping comes first, HTML escaping second: "&" and "'" may stand in a path segment.
TEST(TemplateTest, PathHoleEscapesForThePathThenForTheAttribute) {
  // Traced for a&'b"<: the path step leaves "&" and "'" and turns the other two into %22 and %3C,
  // then the HTML step turns "&" into &amp; and "'" into &#39;. A "%" in the value becomes %25, so
  // it cannot be read as the start of an escape.
  const struct {
    std::string id, want;
  } cases[] = {
      {"web-1.lan_x~", "web-1.lan_x~"},  {"x/y", "x%2Fy"}, {"50% edge", "50%25%20edge"},
      {"a&'b\"<", "a&amp;&#39;b%22%3C"}, {"", ""},
  };
  for (const auto& c : cases) {
    const Component link([&c](Writer& w) { Write<R"(<a href="/agents/{id:path}">)">(w, Arg<"id">(c.id)); });
    EXPECT_EQ(test::RenderText(link), R"(<a href="/agents/)" + c.want + R"(">)") << c.id;
  }
}

// A template writes what the same Raw and Text calls by hand write, through any buffer size.
TEST(TemplateTest, SameBytesAsHandWrittenCallsThroughAnyBufferSize) {
  const std::string name = "web & <db>";
  const Component byTemplate([&](Writer& w) {
    for (int i = 0; i < 20; ++i) {
      Write<"<tr>\n<td>{name}</td>\n<td class=\"n\">{n}</td>\n</tr>\n">(
          w, Arg<"name">(name), Arg<"n">([i](std::string& out) { out.append(std::to_string(i)); }));
    }
  });
  const Component byHand([&](Writer& w) {
    for (int i = 0; i < 20; ++i) {
      w.Raw("<tr>\n<td>");
      w.Text(name);
      w.Raw("</td>\n<td class=\"n\">");
      w.Text(std::to_string(i));
      w.Raw("</td>\n</tr>\n");
    }
  });
  // The twenty rows come to 1250 bytes. At size 7 that is 178 full chunks and one of 4 bytes, at
  // 4096 everything fits into one buffer.
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    const test::Rendered a = test::Render(byTemplate, size);
    const test::Rendered b = test::Render(byHand, size);
    ASSERT_TRUE(a.status);
    EXPECT_EQ(a.bytes, b.bytes) << "buffer " << size;
    // Equal chunk sizes show that a template goes through the Writer's buffer just as the calls by
    // hand do.
    EXPECT_EQ(a.chunkSizes, b.chunkSizes) << "buffer " << size;
  }
}

TEST(TemplateTest, FormattersShareTheScratchAcrossNestedTemplates) {
  std::string scratch;
  std::vector<std::size_t> seen;  // the scratch's size as each formatter starts
  const auto row = [&](Writer& w, int n) {
    Write<"<li>{n}</li>">(w, scratch, Arg<"n">([&, n](std::string& out) {
                            seen.push_back(out.size());
                            out.append(std::to_string(n));
                          }));
  };
  const Component list([&](Writer& w) {
    // The rows run while this outer Write is still under way, on the same scratch. That works
    // because the text of count has already gone to the Writer before the rows hole starts.
    Write<"<ul title=\"{count}\">{rows:html}</ul>">(w, scratch, Arg<"count">([&](std::string& out) {
                                                      seen.push_back(out.size());
                                                      out.append("three items");
                                                    }),
                                                    Arg<"rows">([&](Writer& out) {
                                                      for (int n : {1, 22, 333}) row(out, n);
                                                    }));
  });
  EXPECT_EQ(test::RenderText(list), R"(<ul title="three items"><li>1</li><li>22</li><li>333</li></ul>)");
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0, 0, 0}));  // cleared before each
  // Nothing clears the scratch after the last formatter, so the text of the last row stays in it.
  EXPECT_EQ(scratch, "333");
}

TEST(TemplateTest, ValuesAreWrittenInTemplateOrderAndStopWithTheWriter) {
  std::vector<std::string> order;
  int calls = 0;
  std::string sent;
  Writer w(
      [&](std::string_view chunk) -> Status {
        // With a buffer of 4, "bb" and the first half of "<hr>" make the chunk "bb<h", which is
        // sent. The rest, "r>", and the second "bb" make the chunk that fails here.
        if (++calls == 2) return Fail("write tcp: broken pipe");
        sent.append(chunk);
        return {};
      },
      4);
  Write<"{b}{a:html}{b}">(w, Arg<"a">([&](Writer& out) {
                            order.push_back("a");
                            out.Raw("<hr>");
                          }),
                          Arg<"b">([&](std::string& out) {
                            order.push_back("b");
                            out.append("bb");
                          }));
  Write<"after">(w);
  // The values are passed as a, then b, but run in the order of the holes, and b runs once for
  // each of its two holes.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(sent, "bb<h");
  EXPECT_FALSE(w.Flush());
}

}  // namespace
}  // namespace vantrel::html
