/*
 * Percent-encodes one path segment byte by byte; a single predicate decides both what
 * AppendPathSegment keeps and what PathSegmentNeedsEscaping reports, so the two cannot disagree.
 */
#include "platform/urlescape/urlescape.hpp"

#include <algorithm>

namespace vantrel::urlescape {

bool IsPathSegmentByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

void AppendPathSegment(std::string& out, std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : segment) {
    if (IsPathSegmentByte(c)) {
      out.push_back(c);
      continue;
    }
    // Unsigned, since a signed char holding 0xC3 would shift to a negative index; here it gives
    // hex[12] and hex[3], "C3".
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xf]);
  }
}

std::string PathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  AppendPathSegment(out, segment);
  return out;
}

bool PathSegmentNeedsEscaping(std::string_view segment) {
  return !std::ranges::all_of(segment, IsPathSegmentByte);
}

}  // namespace vantrel::urlescape
