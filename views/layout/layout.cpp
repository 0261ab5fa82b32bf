#include "views/layout/layout.hpp"

#include <string_view>
#include <utility>

#include "views/layout/stylesheet.hpp"

namespace vantrel::views::layout {

namespace {

// The page reloads every 5 s. With script it waits while the operator is at work (a text box
// focused or edited, a stale agent ticked) and reloads 5 s after that ends; focus on a button
// or link does not count, so a page left alone stays live. Without script the meta refresh of
// the noscript element reloads it every 5 s.
constexpr std::string_view HeadStart =
    R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<noscript><meta http-equiv="refresh" content="5"></noscript>
<script>
(function () {
  var due = Date.now() + 5000;
  function busy() {
    var boxes = document.querySelectorAll('input[type="text"], input:not([type]), textarea');
    for (var i = 0; i < boxes.length; i++) {
      if (boxes[i] === document.activeElement || boxes[i].value !== boxes[i].defaultValue) return true;
    }
    return document.querySelector('.agent-checkbox:checked') !== null;
  }
  var timer = setInterval(function () {
    if (busy()) {
      due = Date.now() + 5000;
    } else if (Date.now() >= due) {
      clearInterval(timer);
      location.reload();
    }
  }, 250);
})();
</script>
<title>)html";

constexpr std::string_view TitleEndStyleStart = R"( - Vantrel</title>
<style>)";

// The end of the head, then the header bar and the opening of the container.
constexpr std::string_view StyleEndBodyStart = R"(</style>
</head>
<body>
<header>
<div class="header-container">
<h1>Vantrel</h1>
<div class="nav-links">
<a href="/">Dashboard</a>
<form method="POST" action="/logout" style="margin: 0;">
<button type="submit" class="logout-btn">Logout</button>
</form>
</div>
</div>
</header>
<main>
<div class="container">
)";

constexpr std::string_view BodyEnd = R"(
</div>
</main>
</body>
</html>
)";

}  // namespace

html::Component BaseLayout(std::string title, html::Component content) {
  return html::Component(
      [title = std::move(title), content = std::move(content)](html::Writer& w) {
        w.Raw(HeadStart);
        w.Text(title);
        w.Raw(TitleEndStyleStart);
        w.Raw(Stylesheet);
        w.Raw(StyleEndBodyStart);
        (void)content.Render(w);  // a failure stays latched in w, which then writes nothing
        w.Raw(BodyEnd);
      });
}

}  // namespace vantrel::views::layout
