/*
 * Writes one URL path segment as escaped text, building a percent-encoded copy only when some byte
 * needs it.
 */
#include "platform/html/template.hpp"

#include "platform/text/text.hpp"

namespace vantrel::html::internal {

void writePathSegment(Writer& w, std::string_view segment) {
  if (!text::NeedsPercentEncoding(segment, text::PathSegmentBytes)) {
    w.Text(segment);
    return;
  }
  w.Text(text::PercentEncode(segment, text::PathSegmentBytes));
}

}  // namespace vantrel::html::internal
