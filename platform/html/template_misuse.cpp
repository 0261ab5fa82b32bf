// Uses of html::Write that must not compile, one for each value of MISUSE; the
// html_template_misuse tests (CMakeLists.txt) compile each and pass when the compiler stops with
// the message of the rule it breaks. Without MISUSE the file compiles.

#include <string>

#include "platform/html/template.hpp"

namespace vantrel::html {

void misuse(Writer& w, const std::string& hostname) {
#if MISUSE == 1  // a misspelt name
  Write<"<td>{hostname}</td>">(w, Arg<"hostnme">(hostname));
#elif MISUSE == 2  // a hole without a value
  Write<"<td>{hostname}</td>">(w);
#elif MISUSE == 3  // a formatter for a path segment
  Write<R"(<a href="/agents/{id:path}">)">(w, Arg<"id">([](std::string& out) { out.append("x"); }));
#elif MISUSE == 4  // script braces left unescaped
  Write<"<script>function f() { return 1; }</script>">(w);
#else
  Write<"<td>{hostname}</td>">(w, Arg<"hostname">(hostname));
#endif
}

}  // namespace vantrel::html
