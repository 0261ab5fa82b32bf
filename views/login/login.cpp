/*
 * Builds the sign-in document as a component that holds the message and writes the markup only
 * when it is rendered. The page template pulls in two pieces: the stylesheet, inserted as it
 * stands, and a nested renderer that writes the message box or nothing.
 */
#include "views/login/login.hpp"

#include <string_view>
#include <utility>

#include "platform/html/template.hpp"

namespace vantrel::views::login {

namespace {

// Inserted with :html because a browser does not decode entities inside a style element, so
// escaped quotes around 'Segoe UI' would break the font list. The border-box rule keeps the
// padded, full-width inputs inside the card. input:focus removes the outline, so its border colour
// and shadow are the only sign of focus left.
constexpr std::string_view stylesheet = R"css(
* { margin: 0; padding: 0; box-sizing: border-box; }
body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, Cantarell, sans-serif; background: linear-gradient(135deg, #0f172a 0%, #1e293b 100%); color: #e2e8f0; min-height: 100vh; display: flex; align-items: center; justify-content: center; }
.login-container { width: 100%; max-width: 400px; padding: 2rem; }
.login-card { background-color: #1e293b; border: 1px solid #334155; border-radius: 0.5rem; padding: 2rem; box-shadow: 0 10px 25px rgba(0, 0, 0, 0.3); }
h1 { font-size: 1.875rem; font-weight: 600; margin-bottom: 0.5rem; text-align: center; }
.subtitle { text-align: center; color: #94a3b8; margin-bottom: 2rem; font-size: 0.875rem; }
.form-group { margin-bottom: 1.5rem; }
label { display: block; margin-bottom: 0.5rem; font-weight: 500; color: #e2e8f0; font-size: 0.875rem; }
input { width: 100%; padding: 0.75rem; background-color: #0f172a; border: 1px solid #334155; border-radius: 0.375rem; color: #e2e8f0; font-size: 1rem; transition: border-color 0.2s; }
input:focus { outline: none; border-color: #3b82f6; box-shadow: 0 0 0 3px rgba(59, 130, 246, 0.1); }
.btn-login { width: 100%; padding: 0.75rem; background-color: #3b82f6; color: #ffffff; border: none; border-radius: 0.375rem; font-size: 1rem; font-weight: 600; cursor: pointer; transition: background-color 0.2s; }
.btn-login:hover { background-color: #2563eb; }
.error { background-color: #7c2d12; border: 1px solid #dc2626; color: #fed7aa; padding: 1rem; border-radius: 0.375rem; margin-bottom: 1.5rem; font-size: 0.875rem; }
)css";

}  // namespace

html::Component LoginPage(std::string errorMsg) {
  return html::Component([errorMsg = std::move(errorMsg)](html::Writer& w) {
    // Holds errorMsg by reference, which is enough because it runs while the enclosing render call
    // is still active. {message} has no :html and is therefore escaped.
    const auto errorBox = [&errorMsg](html::Writer& out) {
      if (errorMsg.empty()) return;
      html::Write<R"(<div class="error">{message}</div>
)">(out, html::Arg<"message">(errorMsg));
    };
    // {errorBox:html} shares its line with the form tag: the box brings its own line break, so an
    // empty message leaves no blank line. The inputs carry no value attribute, so the page is
    // served with both boxes empty, also after a failed sign-in.
    html::Write<R"(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Login - Vantrel</title>
<style>{stylesheet:html}</style>
</head>
<body>
<div class="login-container">
<div class="login-card">
<h1>Vantrel</h1>
<p class="subtitle">System Monitoring Dashboard</p>
{errorBox:html}<form method="POST" action="/login">
<div class="form-group">
<label for="username">Username</label> <input type="text" id="username" name="username" required autofocus>
</div>
<div class="form-group">
<label for="password">Password</label> <input type="password" id="password" name="password" required>
</div>
<button type="submit" class="btn-login">Sign In</button>
</form>
</div>
</div>
</body>
</html>
)">(w, html::Arg<"stylesheet">(stylesheet), html::Arg<"errorBox">(errorBox));
  });
}

}  // namespace vantrel::views::login
