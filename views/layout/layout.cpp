#include "views/layout/layout.hpp"

#include <string_view>
#include <utility>

#include "views/layout/stylesheet.hpp"

namespace vantrel::views::layout {

namespace {

constexpr std::string_view BeforeTitle =
    R"(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta http-equiv="refresh" content="5">
<title>)";

constexpr std::string_view AfterTitle = R"( - Vantrel</title>
<style>)";

constexpr std::string_view BeforeContent = R"(</style>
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

constexpr std::string_view AfterContent = R"(
</div>
</main>
</body>
</html>
)";

}  // namespace

html::Component BaseLayout(std::string title, html::Component content) {
  return html::Component(
      [title = std::move(title), content = std::move(content)](html::Writer& w) -> Status {
        if (auto st = w.Raw(BeforeTitle); !st) return st;
        if (auto st = w.Text(title); !st) return st;
        if (auto st = w.Raw(AfterTitle); !st) return st;
        if (auto st = w.Raw(Stylesheet); !st) return st;
        if (auto st = w.Raw(BeforeContent); !st) return st;
        if (auto st = content.Render(w); !st) return st;
        return w.Raw(AfterContent);
      });
}

}  // namespace vantrel::views::layout
