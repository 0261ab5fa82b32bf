// The Cookie header: only well-formed cookies are found, and a well-formed one is found whole.
#include <string>

#include "fuzz/fuzz.hpp"
#include "platform/http/request.hpp"

using namespace vantrel;
using fuzz::Require;

namespace {

bool valueByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b <= 0x7e && c != '"' && c != ';' && c != '\\';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Bytes(data, size);
  {
    auto r = http::NewRequest("GET", "/", {{"Cookie", std::string(in)}, {"cookie", "session_token=second"}});
    if (const auto token = r.Cookie("session_token")) {
      for (const char c : *token) {
        Require(valueByte(c), "cookie value holds only cookie bytes");
      }
      Require(in.find("session_token=") != std::string_view::npos || *token == "second",
              "cookie comes from a session_token pair");
    }
  }
  // A value made of cookie bytes, without spaces at its ends, comes back exactly, after any
  // amount of junk before it.
  std::string value;
  for (const char c : in) {
    if (valueByte(c) && c != ' ' && c != ',') {
      value += c;
    }
  }
  const auto [junk, rest] = fuzz::Split(in, ";");
  (void)rest;
  std::string header = std::string(junk);
  for (char& c : header) {
    if (c == '\0') {
      c = 'x';
    }
  }
  header += "; session_token=" + value + "; other=1";
  auto r = http::NewRequest("GET", "/", {{"Cookie", header}});
  const auto token = r.Cookie("session_token");
  Require(token.has_value(), "well-formed cookie found");
  Require(*token == value || junk.find("session_token") != std::string_view::npos,
          "well-formed cookie read whole");
  return 0;
}
