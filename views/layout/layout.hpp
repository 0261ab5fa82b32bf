#pragma once

#include <string>

#include "platform/html/component.hpp"

namespace vantrel::views::layout {

// BaseLayout is the frame of every page behind the login: the document head (5-second
// reload, "<title> - Vantrel", the dark theme's stylesheet), the header bar with the link to
// the dashboard and the logout form, and the main container in which content is rendered.
// title is plain text and is escaped. Rendering returns the first failure of the writer or of
// content and writes nothing after it.
html::Component BaseLayout(std::string title, html::Component content);

}  // namespace vantrel::views::layout
