#pragma once

#include <string_view>

namespace vantrel::views::layout {

// Stylesheet is the dark theme of the framed pages, written inline into each of them.
extern const std::string_view Stylesheet;

}  // namespace vantrel::views::layout
