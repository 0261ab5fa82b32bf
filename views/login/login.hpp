#pragma once

#include <string>

#include "platform/html/component.hpp"

namespace vantrel::views::login {

// LoginPage is the stand-alone sign-in page (own head and stylesheet, no reload). A non-empty
// errorMsg (a single space counts) is shown, escaped, in an error box above the form.
// Rendering returns the first failure of the writer and writes nothing after it.
html::Component LoginPage(std::string errorMsg);

}  // namespace vantrel::views::login
