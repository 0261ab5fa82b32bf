#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/html/writer.hpp"

namespace vantrel::html {

// Component is a page or a piece of one: something that writes itself into a Writer. Its
// function returns nothing: a failure of the sink is latched in the Writer, which writes
// nothing after it, so Render reports it once, at the end. Components nest by rendering an
// inner component into the same Writer. A component owns what it renders (captured by value), so it may be
// rendered after the function that built it has returned, and as often as wanted, from any thread as long as
// each render has its own Writer.
class Component {
 public:
  using RenderFn = std::function<void(Writer&)>;

  // The default component renders nothing.
  Component() = default;
  explicit Component(RenderFn fn);

  // Render writes the component into w and returns w.Outcome(): success, or the first failure
  // of w's sink (then nothing was written after it).
  [[nodiscard]] Status Render(Writer& w) const;

 private:
  RenderFn fn_;
};

// JoinClasses is the value of a class attribute: the non-empty names joined by single spaces.
std::string JoinClasses(std::initializer_list<std::string_view> names);

}  // namespace vantrel::html
