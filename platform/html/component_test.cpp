#include "platform/html/component.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/html/render_testing.hpp"

namespace vantrel::html {
namespace {

Component wrap(std::string tag, Component inner) {
  return Component([tag = std::move(tag), inner = std::move(inner)](Writer& w) -> Status {
    if (auto st = w.Raw("<" + tag + ">"); !st) return st;
    if (auto st = inner.Render(w); !st) return st;
    return w.Raw("</" + tag + ">");
  });
}

TEST(ComponentTest, NestsIntoTheSameWriterAndOutlivesItsBuilder) {
  Component page = [] {
    std::string value = "a<b";
    return wrap("main", wrap("p", Component([value](Writer& w) { return w.Text(value); })));
  }();
  EXPECT_EQ(test::RenderText(page), "<main><p>a&lt;b</p></main>");
  EXPECT_EQ(test::RenderText(page), "<main><p>a&lt;b</p></main>");  // renders again alike
  EXPECT_EQ(test::RenderText(Component()), "");
}

TEST(ComponentTest, InnerFailureStopsTheOuter) {
  Component failing([](Writer&) -> Status { return Fail("inner: broken"); });
  const test::Rendered r = test::Render(wrap("main", failing));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "inner: broken");
}

TEST(JoinClassesTest, SkipsEmptyNames) {
  EXPECT_EQ(JoinClasses({}), "");
  EXPECT_EQ(JoinClasses({"progress-fill", ""}), "progress-fill");
  EXPECT_EQ(JoinClasses({"progress-fill", "progress-high"}), "progress-fill progress-high");
  EXPECT_EQ(JoinClasses({"", "btn", "", "btn-danger", ""}), "btn btn-danger");
}

}  // namespace
}  // namespace vantrel::html
