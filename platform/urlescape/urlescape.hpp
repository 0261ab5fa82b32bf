#pragma once

#include <string>
#include <string_view>

// Percent-encoding of URL parts that this program writes itself.
namespace vantrel::urlescape {

// IsPathSegmentByte: the bytes a path segment may hold bare (RFC 3986 "pchar" without
// escapes): ALPHA DIGIT "-" "." "_" "~", the sub-delims "!$&'()*+,;=", ":" and "@".
bool IsPathSegmentByte(char c);

// AppendPathSegment appends segment with every other byte written as "%" and two upper-case
// hex digits, so "/", "?", "#", "%", space, controls and non-ASCII bytes never stand bare:
// "x/y" -> "x%2Fy", "edge 3" -> "edge%203", "caf\xC3\xA9" -> "caf%C3%A9". Decoding the
// result once gives back segment exactly. Note that "." and ".." come out unchanged, and a
// browser removes such segments from a path whether escaped or not.
void AppendPathSegment(std::string& out, std::string_view segment);
std::string PathSegment(std::string_view segment);

// PathSegmentNeedsEscaping reports whether PathSegment would change segment.
bool PathSegmentNeedsEscaping(std::string_view segment);

}  // namespace vantrel::urlescape
