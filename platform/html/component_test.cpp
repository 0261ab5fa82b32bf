/*
 * Checks that components nest through one shared Writer, own what they render, and stop at the
 * first sink failure, and that JoinClasses leaves no stray spaces.
 */
#include "platform/html/component.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/html/render_testing.hpp"

namespace vantrel::html {
namespace {

Component wrap(std::string tag, Component inner) {
  // Both captures are moved into the function, so the result depends on nothing in the caller.
  return Component([tag = std::move(tag), inner = std::move(inner)](Writer& w) {
    w.Raw("<" + tag + ">");
    (void)inner.Render(w);  // a failure stays latched in w
    w.Raw("</" + tag + ">");
  });
}

TEST(ComponentTest, NestsIntoTheSameWriterAndOutlivesItsBuilder) {
  Component page = [] {
    // This local is gone before the first render; the inner lambda holds a copy.
    std::string value = "a<b";
    return wrap("main", wrap("p", Component([value](Writer& w) { w.Text(value); })));
  }();
  EXPECT_EQ(test::RenderText(page), "<main><p>a&lt;b</p></main>");
  EXPECT_EQ(test::RenderText(page), "<main><p>a&lt;b</p></main>");  // renders again alike
  EXPECT_EQ(test::RenderText(Component()), "");
}

TEST(ComponentTest, AFailureInsideTheInnerEndsTheOuter) {
  std::string sent;
  int calls = 0;
  Writer w(
      [&](std::string_view chunk) -> Status {
        // The 4-byte buffer makes "<main>" alone need a second chunk, so the failure comes while
        // the component is still writing. A count still at 2 afterwards proves the sink was not
        // called again.
        if (++calls == 2) return Fail("write tcp: broken pipe");
        sent.append(chunk);
        return {};
      },
      4);
  const Component inner([](Writer& inside) { inside.Text("a<b"); });  // "a&lt;b" crosses two chunks
  const Status st = wrap("main", inner).Render(w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write tcp: broken pipe");
  EXPECT_EQ(sent, "<mai");  // the first chunk only; the outer's closing tag never went out
  EXPECT_EQ(calls, 2);
}

TEST(JoinClassesTest, SkipsEmptyNames) {
  EXPECT_EQ(JoinClasses({}), "");
  EXPECT_EQ(JoinClasses({"progress-fill", ""}), "progress-fill");
  EXPECT_EQ(JoinClasses({"progress-fill", "progress-high"}), "progress-fill progress-high");
  EXPECT_EQ(JoinClasses({"", "btn", "", "btn-danger", ""}), "btn btn-danger");
}

}  // namespace
}  // namespace vantrel::html
