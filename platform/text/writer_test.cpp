#include "platform/text/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::text {
namespace {

// chunks records every call of the sink; the call numbered failAt (from 1) fails.
struct Recorder {
  std::vector<std::string> chunks;
  std::size_t failAt = 0;

  Sink sink() {
    return [this](std::string_view chunk) -> Status {
      chunks.emplace_back(chunk);
      if (chunks.size() == failAt) return Fail("write tcp: broken pipe");
      return {};
    };
  }
};

// Lines formatted in place go out whole, at the first line end that fills the buffer, however
// far past its size the line reaches; Flush sends the rest.
TEST(WriterTest, BufferedLinesGoOutAtTheLineThatFillsTheBuffer) {
  Recorder r;
  Writer w(r.sink(), 10);
  std::string& b = w.Buffer();
  for (const std::string_view line : {"abcd\n", "efgh\n", "i\n", "a-much-longer-line\n", "j\n", "k\n"}) {
    b.append(line);
    ASSERT_TRUE(w.SendIfFull());
  }
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"abcd\nefgh\n", "i\na-much-longer-line\n"}));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(r.chunks.back(), "j\nk\n");
  ASSERT_TRUE(w.Flush());  // empty buffer: no call
  EXPECT_EQ(r.chunks.size(), 3u);
}

// Raw bytes written before the buffer is taken are in it; Raw after it appends there and sends
// the same way, never splitting what it appends.
TEST(WriterTest, RawBeforeAndAfterTheBufferIsTaken) {
  Recorder r;
  Writer w(r.sink(), 8);
  w.Raw("0123456789");  // a full chunk, then "89" kept
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"01234567"}));
  w.Buffer().append("ab");
  EXPECT_TRUE(w.SendIfFull());
  EXPECT_EQ(r.chunks.size(), 1u);
  w.Raw("cdefgh");
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"01234567", "89abcdefgh"}));
  w.Raw("ij");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(r.chunks.back(), "ij");
}

TEST(WriterTest, FirstFailureLatchesForBufferedLinesToo) {
  Recorder r;
  r.failAt = 2;
  Writer w(r.sink(), 4);
  std::string& b = w.Buffer();
  b.append("one\n");
  EXPECT_TRUE(w.SendIfFull());
  b.append("two\n");
  EXPECT_FALSE(w.SendIfFull());
  EXPECT_TRUE(w.Failed());
  b.append("three\n");
  EXPECT_FALSE(w.SendIfFull());
  w.Raw("four\n");
  for (Status later : {w.Outcome(), w.Flush(), w.Outcome()}) {
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().Message(), "write tcp: broken pipe");
  }
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"one\n", "two\n"}));  // nothing after the failure
}

}  // namespace
}  // namespace vantrel::text
