/*
 * Checks what the page Writer puts out and when. Escaping and chunk sizes are read from
 * test::Render, which renders a Component with a given buffer size. The tests of sending and
 * failing build a Writer on a sink of their own that counts or records its calls, with small
 * buffers so that a few bytes are enough to fill one.
 */
#include "platform/html/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/html/component.hpp"
#include "platform/html/render_testing.hpp"

namespace vantrel::html {
namespace {

TEST(EscapeTest, ReplacesExactlyFiveCharacters) {
  struct Case {
    std::string in, want;
  };
  // Text does not recognise an entity, so "&amp;" is escaped again. The string with a NUL needs
  // its length given, or it would end after "a". The last case is not valid UTF-8 and still passes
  // unchanged.
  const std::vector<Case> cases = {
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"", ""},
      {"<b>\"x\" & 'y'</b>", "&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;"},
      {"&amp;", "&amp;amp;"},
      {"Überwachung ñ ℹ️ ←", "Überwachung ñ ℹ️ ←"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    // A one-byte buffer makes every run and entity cross a chunk boundary.
    for (std::size_t size : {std::size_t{1}, Writer::DefaultBufferSize}) {
      EXPECT_EQ(test::Render(Component([&](Writer& w) { w.Text(c.in); }), size).bytes, c.want)
          << c.in << ", buffer " << size;
    }
  }

  // Every other byte passes through.
  std::string others;
  // Starts at 1 because NUL has its own case above.
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (std::string_view("&'<>\"").find(c) == std::string_view::npos) others.push_back(c);
  }
  EXPECT_EQ(test::Render(Component([&](Writer& w) { w.Text(others); })).bytes, others);
}

TEST(WriterTest, RawIsVerbatim) {
  auto r = test::Render(Component([](Writer& w) { w.Raw(R"(<a href="/">&amp;</a>)"); }));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.bytes, R"(<a href="/">&amp;</a>)");
}

// A mix of pieces that cross chunk edges in every way, including values whose entities
// straddle them.
void writeMix(Writer& w) {
  // The first round has no "&" and no dashes. The last has 39 of one, 195 bytes once escaped, and
  // 273 of the other.
  for (int i = 0; i < 40; ++i) {
    w.Raw("<td class=\"x\">");
    w.Text(std::string(static_cast<std::size_t>(i), '&') + "v<" + std::to_string(i));
    w.Raw(std::string(static_cast<std::size_t>(i * 7), '-'));
    w.Raw("</td>");
  }
}

TEST(WriterTest, ChunksAreFullBuffersWhateverTheSize) {
  const std::string want = test::Render(Component(writeMix), 1 << 20).bytes;
  // Makes sure that the 4096-byte buffer also fills midway. The mix comes to 10390 bytes: two full
  // chunks and a rest of 2198.
  ASSERT_GT(want.size(), 4096u);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                           std::size_t{4096}, std::size_t{1} << 20}) {
    const test::Rendered r = test::Render(Component(writeMix), size);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.bytes, want) << "buffer " << size;
    // A size of 0 acts as a buffer of one byte.
    const std::size_t full = size == 0 ? 1 : size;
    ASSERT_FALSE(r.chunkSizes.empty());
    for (std::size_t i = 0; i + 1 < r.chunkSizes.size(); ++i) {
      ASSERT_EQ(r.chunkSizes[i], full) << "buffer " << size << ", chunk " << i;
    }
    EXPECT_GE(r.chunkSizes.back(), 1u);
    EXPECT_LE(r.chunkSizes.back(), full);
  }
}

TEST(WriterTest, NothingIsSentBeforeTheBufferFillsOrAFlush) {
  int calls = 0;
  Writer w(
      [&](std::string_view) -> Status {
        ++calls;
        return {};
      },
      8);
  w.Raw("1234567");
  EXPECT_EQ(calls, 0);
  // The eighth byte fills the buffer, and the chunk goes out within this call, not at the next
  // write.
  w.Text("8");
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(w.Flush());  // empty buffer: no call
  EXPECT_EQ(calls, 1);
  w.Raw("9");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(calls, 2);
}

TEST(WriterTest, FirstSinkFailureLatches) {
  std::vector<std::string> chunks;
  Writer w(
      [&](std::string_view chunk) -> Status {
        // Recorded before the failure is returned, so chunks counts the refused call too.
        chunks.emplace_back(chunk);
        if (chunks.size() == 2) return Fail("write tcp: broken pipe");
        return {};
      },
      4);

  ASSERT_TRUE(w.Outcome());
  // The first Raw alone fills two buffers, "<td " and "clas". The second is refused, and the
  // remaining rounds write nothing.
  writeMix(w);
  EXPECT_TRUE(w.Failed());
  EXPECT_EQ(chunks.size(), 2u);

  w.Raw("x");
  w.Text("<");
  for (Status later : {w.Outcome(), w.Flush(), w.Outcome()}) {
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().Message(), "write tcp: broken pipe");
  }
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "<td ");  // nothing after the first failure reached the sink
}

TEST(WriterTest, FailingFlushLatches) {
  int calls = 0;
  Writer w([&](std::string_view) -> Status {
    ++calls;
    return Fail("gone");
  });
  w.Raw("<p>");
  EXPECT_FALSE(w.Flush());
  w.Raw("more");
  EXPECT_FALSE(w.Outcome());
  EXPECT_FALSE(w.Flush());
  // The second Flush returns the stored failure without calling the sink again.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vantrel::html
