#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::http {

class Values;

// MaxFormFields bounds the fields of one request's form (body and query together). A hostile
// body of 1 MiB holds half a million empty fields; a form of the pages holds a handful.
inline constexpr std::size_t MaxFormFields = 10'000;

// FieldCount counts the fields of one form against a cap as they are read, so that a parser
// stops at the first field over it. Fields named uncounted are not counted: a form that
// legitimately carries many of one key (the bulk removal's agent IDs) stays bounded by the
// body limit alone.
class FieldCount {
 public:
  explicit FieldCount(std::string_view uncounted = {}, std::size_t max = MaxFormFields)
      : uncounted_(uncounted), left_(max) {}
  // Unlimited never refuses.
  static FieldCount Unlimited() { return FieldCount({}, std::numeric_limits<std::size_t>::max()); }

  // Take counts one field with that decoded key (an empty key for one that cannot be decoded
  // always counts); false, from then on, once the cap is passed.
  bool Take(std::string_view key);
  bool Uncounted(std::string_view key) const { return !uncounted_.empty() && key == uncounted_; }
  bool Exceeded() const { return exceeded_; }

 private:
  friend bool AppendQuery(Values& values, std::string_view raw, FieldCount& count);

  std::string_view uncounted_;
  std::size_t left_;
  bool exceeded_ = false;
};

// Values is an ordered multi-map of decoded form or query fields. The texts are kept back to
// back in one string with a small record per field, so a parsed form costs little more than
// its bytes.
class Values {
 public:
  void Add(std::string_view key, std::string_view value);
  // Get returns the first value of key, or the empty text when it is missing.
  std::string_view Get(std::string_view key) const;
  // GetAll returns every value of key in the order received.
  std::vector<std::string_view> GetAll(std::string_view key) const;
  // Each calls fn(value) for every value of key in the order received, building no list.
  template <class F>
  void Each(std::string_view key, F&& fn) const {
    for (const Field& f : fields_) {
      if (keyOf(f) == key) {
        fn(valueOf(f));
      }
    }
  }
  bool Has(std::string_view key) const;
  bool Empty() const { return fields_.empty(); }
  std::size_t Size() const { return fields_.size(); }
  // Pairs lists every field in order; the texts refer into this Values.
  std::vector<std::pair<std::string_view, std::string_view>> Pairs() const;

 private:
  friend bool AppendQuery(Values& values, std::string_view raw, FieldCount& count);

  // Key at offset, its value right after it.
  struct Field {
    std::uint32_t offset;
    std::uint32_t keyLen;
    std::uint32_t valueLen;
  };
  std::string_view keyOf(const Field& f) const { return std::string_view(text_).substr(f.offset, f.keyLen); }
  std::string_view valueOf(const Field& f) const {
    return std::string_view(text_).substr(f.offset + f.keyLen, f.valueLen);
  }

  std::string text_;
  std::vector<Field> fields_;
};

// ParseQuery decodes "a=1&b=2" form data: pairs split at "&", key and value at the first "=",
// percent-escapes decoded and "+" read as a space. A pair that cannot be decoded (a broken
// escape, or one holding ";") is skipped; empty pairs are skipped.
Values ParseQuery(std::string_view raw);
// AppendQuery adds the pairs of raw to values, with the same rules.
void AppendQuery(Values& values, std::string_view raw);
// AppendQuery with a count: every non-empty pair counts, also one that cannot be decoded,
// unless its key decodes to the uncounted key. Returns false, having stopped at the first pair
// over the cap, when raw holds more fields than count allows.
bool AppendQuery(Values& values, std::string_view raw, FieldCount& count);

// Unescape decodes percent-escapes (and "+" as a space when plusAsSpace): "a%20b" -> "a b".
// nullopt when a "%" is not followed by two hex digits ("%g0", "abc%2").
std::optional<std::string> Unescape(std::string_view in, bool plusAsSpace);

}  // namespace vantrel::http
