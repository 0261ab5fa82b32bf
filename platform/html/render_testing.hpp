#pragma once

// Helpers for tests of page components; include from *_test.cpp files only.

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/component.hpp"
#include "platform/html/writer.hpp"

namespace vantrel::html::test {

struct Rendered {
  Status status;
  std::string bytes;                    // everything the sink received
  std::vector<std::size_t> chunkSizes;  // one entry per sink call
};

// Render renders c through a Writer of bufferSize bytes into memory, then flushes.
inline Rendered Render(const Component& c, std::size_t bufferSize = Writer::DefaultBufferSize) {
  Rendered out;
  Writer w(
      [&out](std::string_view chunk) -> Status {
        out.bytes.append(chunk);
        out.chunkSizes.push_back(chunk.size());
        return {};
      },
      bufferSize);
  out.status = c.Render(w);
  if (out.status) out.status = w.Flush();
  return out;
}

// RenderText renders c and fails the test when rendering fails.
inline std::string RenderText(const Component& c) {
  Rendered r = Render(c);
  EXPECT_TRUE(r.status.has_value()) << r.status.error().Message();
  return r.bytes;
}

// ContainsInOrder checks that each needle occurs in text after the end of the one before it.
inline ::testing::AssertionResult ContainsInOrder(std::string_view text,
                                                  std::initializer_list<std::string_view> needles) {
  std::size_t pos = 0;
  for (std::string_view needle : needles) {
    const std::size_t at = text.find(needle, pos);
    if (at == std::string_view::npos) {
      return ::testing::AssertionFailure() << "missing, or out of order: " << needle << "\n--- in ---\n"
                                           << text.substr(pos);
    }
    pos = at + needle.size();
  }
  return ::testing::AssertionSuccess();
}

// Count is the number of non-overlapping occurrences of needle in text.
inline std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace vantrel::html::test
