#include "platform/httpclient/poster.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "platform/text/text.hpp"

namespace vantrel::httpclient {

namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// libcurl reads the proxy variables itself, the lower-case name first, but ignores HTTP_PROXY
// on purpose (in a CGI program that name carries a request header). Neither program is a CGI
// program, so HTTP_PROXY counts like the others: it is used when http_proxy is unset or empty,
// ahead of all_proxy, and no_proxy still applies to it. Returns it where it applies, else "".
// Given to libcurl for an "http" URL, it also serves the redirects of that request.
std::string upperCaseHTTPProxy() {
  if (!env("http_proxy").empty()) return {};
  return std::string(env("HTTP_PROXY"));
}

// noProxyNames tells whether the no_proxy list surely exempts host: the list "*", or an entry
// that is the host itself or, for a name, one of its parent domains ("example.com" and
// ".example.com" both exempt "hub.example.com"). libcurl knows more forms (address ranges);
// those are left to it.
bool noProxyNames(std::string_view list, std::string_view host, bool isName) {
  if (list == "*") return true;
  while (!list.empty()) {
    const std::size_t end = std::min(list.find_first_of(", \t"), list.size());
    std::string_view entry = list.substr(0, end);
    list.remove_prefix(std::min(end + 1, list.size()));
    if (isName && entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (text::EqualFold(entry, host)) return true;
    if (isName && host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        text::EqualFold(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// proxyNamed tells whether the environment may send a request for host through a proxy, the
// way libcurl reads it (empty counts as unset), with HTTP_PROXY beside http_proxy.
bool proxyNamed(std::string_view host, bool isName) {
  std::string_view noProxy = env("no_proxy");
  if (noProxy.empty()) noProxy = env("NO_PROXY");
  if (!noProxy.empty() && noProxyNames(noProxy, host, isName)) return false;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (!env(name).empty()) return true;
  }
  return false;
}

// The request-target bytes that libcurl sends as they stand: a parsed URI's escapes are
// already whole, so only a byte outside these would be rewritten.
constexpr text::ByteSet kTargetBytes = text::PathSegmentBytes | text::ByteSet("/?%");

// hasDotSegment: "." and ".." segments, escaped or not, which libcurl would resolve away.
bool hasDotSegment(const boost::urls::url_view& url) {
  for (const std::string segment : url.segments()) {
    if (segment == "." || segment == "..") return true;
  }
  return false;
}

bool plainName(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (!text::AlphaNumBytes.Has(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// CurlLibrary is libcurl, opened on first use and kept for the life of the process.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;

  static Result<const CurlLibrary*> Get() {
    static const Result<const CurlLibrary*> loaded = load();
    return loaded;
  }

 private:
  static Result<const CurlLibrary*> load() {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return Fail(std::string("http client: ") + ::dlerror());
    static CurlLibrary api;
    bool found = true;
    const auto symbol = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
      found = found && slot != nullptr;
    };
    symbol(api.global_init, "curl_global_init");
    symbol(api.easy_init, "curl_easy_init");
    symbol(api.easy_cleanup, "curl_easy_cleanup");
    symbol(api.easy_setopt, "curl_easy_setopt");
    symbol(api.easy_perform, "curl_easy_perform");
    symbol(api.easy_getinfo, "curl_easy_getinfo");
    symbol(api.easy_strerror, "curl_easy_strerror");
    symbol(api.slist_append, "curl_slist_append");
    symbol(api.slist_free_all, "curl_slist_free_all");
    if (!found) return Fail("http client: libcurl.so.4 lacks a function it should have");
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return Fail("http client: curl_global_init failed");
    }
    return &api;
  }
};

// HeaderList frees the request's header list on every path.
class HeaderList {
 public:
  explicit HeaderList(const CurlLibrary& api) : api_(api) {}
  ~HeaderList() { api_.slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool Add(const std::string& line) {
    curl_slist* next = api_.slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlLibrary& api_;
  curl_slist* list_ = nullptr;
};

}  // namespace

struct Poster::Curl {
  const CurlLibrary* api = nullptr;
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> errorText{};

  ~Curl() {
    if (easy != nullptr) api->easy_cleanup(easy);
  }

  static Result<std::unique_ptr<Curl>> New(const std::string& caFile, const Limits& limits) {
    const Result<const CurlLibrary*> api = CurlLibrary::Get();
    if (!api) return Fail(api.error());
    auto curl = std::make_unique<Curl>();
    curl->api = *api;
    curl->easy = curl->api->easy_init();
    if (curl->easy == nullptr) return Fail("http client: curl_easy_init failed");
    CURL* easy = curl->easy;
    const auto setopt = curl->api->easy_setopt;
    const CURLcode codes[] = {
        setopt(easy, CURLOPT_NOSIGNAL, 1L),
        setopt(easy, CURLOPT_ERRORBUFFER, curl->errorText.data()),
        setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
        setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
        setopt(easy, CURLOPT_FOLLOWLOCATION, 1L),
        setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())),
        setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())),
        setopt(easy, CURLOPT_WRITEFUNCTION, discardBody),
    };
    for (const CURLcode code : codes) {
      if (code != CURLE_OK) return Fail(std::string("http client: ") + curl->api->easy_strerror(code));
    }
    if (!caFile.empty()) {
      // The file's roots replace the system's: libcurl is also built with a directory of roots
      // (/etc/ssl/certs on Debian) that it would search beside the file, so that goes too.
      for (const CURLcode code : {setopt(easy, CURLOPT_CAINFO, caFile.c_str()),
                                  setopt(easy, CURLOPT_CAPATH, nullptr)}) {
        if (code != CURLE_OK) return Fail(std::string("http client: ") + curl->api->easy_strerror(code));
      }
    }
    return curl;
  }
};

std::optional<Target> DirectTarget(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "http" || parsed->has_userinfo() || parsed->has_fragment()) {
    return std::nullopt;
  }
  Target target;
  bool isName = false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      target.host = parsed->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      target.host = parsed->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      if (!plainName(parsed->encoded_host())) return std::nullopt;
      target.host = std::string(parsed->encoded_host());
      isName = true;
      break;
    default:
      return std::nullopt;
  }
  if (parsed->has_port()) {
    if (parsed->port().empty() || parsed->port_number() == 0) return std::nullopt;
    target.port = parsed->port_number();
  }
  const std::string_view path = parsed->encoded_path();
  if (!path.starts_with('/') || text::NeedsPercentEncoding(path, kTargetBytes) ||
      hasDotSegment(*parsed)) {
    return std::nullopt;
  }
  target.path = std::string(path);
  if (parsed->has_query()) {
    if (text::NeedsPercentEncoding(parsed->encoded_query(), kTargetBytes)) return std::nullopt;
    target.path.append("?").append(parsed->encoded_query());
  }
  if (proxyNamed(target.host, isName)) return std::nullopt;
  return target;
}

Poster::Poster(std::string authorization, std::string httpProxy, std::string caFile, Limits limits)
    : authorization_(std::move(authorization)),
      directHeaders_(authorization_.empty() ? "" : authorization_ + "\r\n"),
      httpProxy_(std::move(httpProxy)),
      caFile_(std::move(caFile)),
      limits_(limits),
      direct_(limits) {}

Poster::~Poster() = default;

Result<std::unique_ptr<Poster>> Poster::New(Options options) {
  std::string authorization =
      options.bearerToken.empty() ? "" : "Authorization: Bearer " + options.bearerToken;
  return std::unique_ptr<Poster>(new Poster(std::move(authorization), upperCaseHTTPProxy(),
                                            std::move(options.caFile), options.limits));
}

Result<long> Poster::Post(const std::string& url, std::string_view contentType,
                          std::string_view body) {
  if (redirected_) return postWithCurl(url, contentType, body, {});
  if (url != directURL_) {
    directTarget_ = DirectTarget(url);
    directURL_ = url;
  }
  if (!directTarget_) return postWithCurl(url, contentType, body, {});

  const Result<Answer> answer =
      direct_.Post(*directTarget_, contentType, directHeaders_, body);
  if (!answer) return Fail(answer.error());
  const int status = answer->status;
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (!redirect || answer->location.empty()) return status;

  // The server redirects: libcurl follows from here on, this report from the hop just taken,
  // the way it would have followed it itself.
  redirected_ = true;
  const auto base = boost::urls::parse_uri(url);
  const auto reference = boost::urls::parse_uri_reference(answer->location);
  boost::urls::url next;
  if (!base || !reference || !boost::urls::resolve(*base, *reference, next)) {
    return Fail("http client: the server redirected to \"" + answer->location +
                "\", which is no URL");
  }
  next.remove_fragment();
  // libcurl turns a POST into a GET after 301, 302 and 303; 307 and 308 repeat the POST.
  CurlHop hop{.get = status != 307 && status != 308, .maxRedirects = 9};
  // The token goes only where the first request went: same scheme, host and port.
  hop.authorization = text::EqualFold(next.scheme(), base->scheme()) &&
                      text::EqualFold(next.encoded_host(), base->encoded_host()) &&
                      next.port_number() == base->port_number();
  return postWithCurl(std::string(next.buffer()), contentType, body, hop);
}

Result<long> Poster::postWithCurl(const std::string& url, std::string_view contentType,
                                  std::string_view body, const CurlHop& hop) {
  if (!curl_) {
    Result<std::unique_ptr<Curl>> made = Curl::New(caFile_, limits_);
    if (!made) return Fail(made.error());
    curl_ = std::move(*made);
  }
  const CurlLibrary& api = *curl_->api;
  CURL* easy = curl_->easy;
  HeaderList headers(api);
  // No "Expect: 100-continue" round trip: the body is small.
  if (!headers.Add("Content-Type: " + std::string(contentType)) || !headers.Add("Expect:") ||
      (hop.authorization && !authorization_.empty() && !headers.Add(authorization_))) {
    return Fail("http client: out of memory");
  }
  curl_->errorText[0] = '\0';
  api.easy_setopt(easy, CURLOPT_URL, url.c_str());
  // nullptr leaves the choice to libcurl's own reading of the environment.
  api.easy_setopt(easy, CURLOPT_PROXY,
                  !httpProxy_.empty() && text::HasPrefixFold(url, "http://") ? httpProxy_.c_str()
                                                                            : nullptr);
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (hop.get) api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(easy, CURLOPT_MAXREDIRS, hop.maxRedirects);

  const CURLcode code = api.easy_perform(easy);
  // The header list dies with this call; the handle must not point at it afterwards.
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) {
    const char* text =
        curl_->errorText[0] != '\0' ? curl_->errorText.data() : api.easy_strerror(code);
    return Fail(text);
  }
  long status = 0;
  api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace vantrel::httpclient
