#include "views/layout/layout.hpp"

#include <string_view>
#include <utility>

#include "platform/html/template.hpp"
#include "views/layout/stylesheet.hpp"

namespace vantrel::views::layout {

namespace {

// The page reloads every 5 s. With script it waits while the operator is at work (a text box
// focused or edited, a stale agent ticked) and reloads 5 s after that ends; focus on a button
// or link does not count, so a page left alone stays live. A box is edited when its value
// differs from what the browser makes of its served value: the browser drops a line feed of a
// host name from the box, not from the attribute. A wait longer than the period is shown as a
// muted line at the top of the content until it ends. The element that had focus has it again
// after the reload, its focus ring only if it showed one: the reloaded page finds its twin by
// tag, link target, id, name, a check box's value or a button's text, and its rank among
// equals, kept in the history entry, which a reload keeps. Without script the meta refresh of
// the noscript element reloads it every 5 s.
constexpr std::string_view reloadScript = R"js(
(function () {
  var period = 5000, loaded = new Date(), due = Date.now() + period, waitingSince = 0, note = null;
  function edited(box) {
    var served = box.cloneNode(false);
    served.value = box.defaultValue;
    return box.value !== served.value;
  }
  function busy() {
    var boxes = document.querySelectorAll('input[type="text"], input:not([type]), textarea');
    for (var i = 0; i < boxes.length; i++) {
      if (boxes[i] === document.activeElement || edited(boxes[i])) return true;
    }
    return document.querySelector('.agent-checkbox:checked') !== null;
  }
  function showPaused(on) {
    var content = document.querySelector('.container');
    if (on && !note && content) {
      note = document.createElement('p');
      note.className = 'timestamp';
      note.setAttribute('role', 'status');
      note.style.marginBottom = '1rem';
      note.textContent =
          'Updates paused since ' + loaded.toTimeString().slice(0, 8) + ' while you work on this page.';
      content.insertBefore(note, content.firstChild);
    } else if (!on && note) {
      note.remove();
      note = null;
    }
  }
  function focusables() {
    return document.querySelectorAll('a[href], button, input, select, textarea');
  }
  function nameOf(el) {
    return [el.tagName, el.getAttribute('href'), el.id, el.name, el.type === 'checkbox' ? el.value : '',
            el.tagName === 'BUTTON' ? el.textContent : ''].join('|');
  }
  function rememberFocus() {
    var el = document.activeElement;
    if (!el || el === document.body) return;
    var key = nameOf(el), all = focusables(), rank = 0;
    for (var i = 0; i < all.length && all[i] !== el; i++) {
      if (nameOf(all[i]) === key) rank++;
    }
    history.replaceState({ focus: key, rank: rank, ring: el.matches(':focus-visible') }, '');
  }
  function restoreFocus() {
    var saved = history.state;
    if (!saved || !saved.focus) return;
    history.replaceState(null, '');
    var all = focusables(), rank = saved.rank;
    for (var i = 0; i < all.length; i++) {
      if (nameOf(all[i]) === saved.focus && rank-- === 0) {
        all[i].focus({ focusVisible: saved.ring });
        return;
      }
    }
  }
  document.addEventListener('DOMContentLoaded', restoreFocus);
  var timer = setInterval(function () {
    var now = Date.now();
    if (busy()) {
      waitingSince = waitingSince || now;
      due = now + period;
      showPaused(now - waitingSince > period);
    } else {
      waitingSince = 0;
      showPaused(false);
      if (now >= due) {
        clearInterval(timer);
        rememberFocus();
        location.reload();
      }
    }
  }, 250);
})();
)js";

}  // namespace

html::Component BaseLayout(std::string title, html::Component content) {
  return html::Component([title = std::move(title), content = std::move(content)](html::Writer& w) {
    html::Write<R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<noscript><meta http-equiv="refresh" content="5"></noscript>
<script>{reloadScript:html}</script>
<title>{title} - Vantrel</title>
<style>{stylesheet:html}</style>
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
{content:html}
</div>
</main>
</body>
</html>
)html">(w, html::Arg<"reloadScript">(reloadScript), html::Arg<"title">(title),
        html::Arg<"stylesheet">(Stylesheet), html::Arg<"content">(content));
  });
}

}  // namespace vantrel::views::layout
