#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::http {

// Values is an ordered multi-map of decoded form or query fields.
class Values {
 public:
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  // Get returns the first value of key, or the empty text when it is missing.
  std::string_view Get(std::string_view key) const;
  // GetAll returns every value of key in the order received.
  std::vector<std::string_view> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  bool Empty() const { return pairs_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// ParseQuery decodes "a=1&b=2" form data: pairs split at "&", key and value at the first "=",
// percent-escapes decoded and "+" read as a space. A pair that cannot be decoded (a broken
// escape, or one holding ";") is skipped; empty pairs are skipped.
Values ParseQuery(std::string_view raw);
// AppendQuery adds the pairs of raw to values, with the same rules.
void AppendQuery(Values& values, std::string_view raw);

// Unescape decodes percent-escapes (and "+" as a space when plusAsSpace): "a%20b" -> "a b".
// nullopt when a "%" is not followed by two hex digits ("%g0", "abc%2").
std::optional<std::string> Unescape(std::string_view in, bool plusAsSpace);

}  // namespace vantrel::http
