/*
 * Runs a component's stored function against a Writer and returns the Writer's outcome, and joins
 * class names.
 */
#include "platform/html/component.hpp"

#include <utility>

namespace vantrel::html {

Component::Component(RenderFn fn) : fn_(std::move(fn)) {}

Status Component::Render(Writer& w) const {
  // Calling an empty std::function would throw.
  if (fn_) fn_(w);
  return w.Outcome();
}

std::string JoinClasses(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (name.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(name);
  }
  return out;
}

}  // namespace vantrel::html
