#include "cmd/agent/client.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/text/text.hpp"

namespace vantrel::agent {

struct Client::Handle {
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> errorText{};

  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

namespace {

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// libcurl reads the proxy variables itself, the lower-case name first, but ignores HTTP_PROXY
// on purpose (in a CGI program that name carries a request header). The agent is no CGI
// program, so HTTP_PROXY counts like the others: it is used when http_proxy is unset or empty,
// ahead of all_proxy, and no_proxy still applies to it. Returns it where it applies, else "".
// Given to libcurl for an "http" URL, it also serves the redirects of that request.
std::string upperCaseHTTPProxy() {
  if (!env("http_proxy").empty()) return {};
  return std::string(env("HTTP_PROXY"));
}

// HeaderList frees the request's header list on every path.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

Client::Client(std::unique_ptr<Handle> handle, std::string authorization, std::string httpProxy)
    : handle_(std::move(handle)),
      authorization_(std::move(authorization)),
      httpProxy_(std::move(httpProxy)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(std::string bearerToken) {
  auto handle = std::make_unique<Handle>();
  handle->easy = curl_easy_init();
  if (handle->easy == nullptr) return Fail("http client: curl_easy_init failed");
  CURL* easy = handle->easy;

  const CURLcode codes[] = {
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->errorText.data()),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L),
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L),
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L),
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody),
  };
  for (const CURLcode code : codes) {
    if (code != CURLE_OK) {
      return Fail(std::string("http client: ") + curl_easy_strerror(code));
    }
  }
  std::string authorization = bearerToken.empty() ? "" : "Authorization: Bearer " + bearerToken;
  return std::unique_ptr<Client>(
      new Client(std::move(handle), std::move(authorization), upperCaseHTTPProxy()));
}

Result<long> Client::Post(const std::string& url, std::string_view contentType,
                          std::string_view body) {
  CURL* easy = handle_->easy;
  HeaderList headers;
  // No "Expect: 100-continue" round trip: the body is small.
  if (!headers.Add("Content-Type: " + std::string(contentType)) || !headers.Add("Expect:") ||
      (!authorization_.empty() && !headers.Add(authorization_))) {
    return Fail("http client: out of memory");
  }
  handle_->errorText[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // nullptr leaves the choice to libcurl's own reading of the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY,
                   !httpProxy_.empty() && text::HasPrefixFold(url, "http://") ? httpProxy_.c_str() : nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  const CURLcode code = curl_easy_perform(easy);
  // The header list dies with this call; the handle must not point at it afterwards.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) {
    const char* text =
        handle_->errorText[0] != '\0' ? handle_->errorText.data() : curl_easy_strerror(code);
    return Fail(text);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace vantrel::agent
