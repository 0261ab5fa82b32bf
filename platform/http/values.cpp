#include "platform/http/values.hpp"

namespace vantrel::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string_view Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) {
      return v;
    }
  }
  return {};
}

std::vector<std::string_view> Values::GetAll(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) {
      out.push_back(v);
    }
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  for (const auto& pair : pairs_) {
    if (pair.first == key) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> Unescape(std::string_view in, bool plusAsSpace) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) {
        return std::nullopt;
      }
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void AppendQuery(Values& values, std::string_view raw) {
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    const std::size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::optional<std::string> key = Unescape(rawKey, true);
    if (!key) {
      continue;
    }
    std::optional<std::string> value = Unescape(rawValue, true);
    if (!value) {
      continue;
    }
    values.Add(std::move(*key), std::move(*value));
  }
}

Values ParseQuery(std::string_view raw) {
  Values values;
  AppendQuery(values, raw);
  return values;
}

}  // namespace vantrel::http
