#include "platform/html/writer.hpp"

namespace vantrel::html {

void Writer::textSlow(std::string_view value) {
  if (Failed()) return;
  // Pieces go through Raw, so the first failing one latches and stops the rest.
  text::EscapeHTMLPieces(value, [&](std::string_view piece) {
    Raw(piece);
    return !Failed();
  });
}

}  // namespace vantrel::html
