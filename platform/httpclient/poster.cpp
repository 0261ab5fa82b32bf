#include "platform/httpclient/poster.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "platform/text/text.hpp"

namespace vantrel::httpclient {

namespace {

// The request-target bytes that libcurl sends as they stand: a parsed URI's escapes are
// already whole, so only a byte outside these would be rewritten.
constexpr text::ByteSet targetBytes = text::PathSegmentBytes | text::ByteSet("/?%");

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

using Clock = std::chrono::steady_clock;

constexpr int maxRedirects = 10;
// In libcurl's words, whichever of the two ends the chain.
constexpr std::string_view tooManyRedirects = "Maximum (10) redirects followed";

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// sameOrigin tells whether a and b name the same scheme, host and port, the default port of
// the scheme counted as given, as libcurl compares them before it passes the token on.
bool sameOrigin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  const auto port = [](const boost::urls::url_view& u) -> std::uint16_t {
    if (u.has_port()) return u.port_number();
    return text::EqualFold(u.scheme(), "https") ? 443 : 80;
  };
  const auto host = [](const boost::urls::url_view& u) -> std::string {
    switch (u.host_type()) {
      case boost::urls::host_type::ipv4:
        return u.host_ipv4_address().to_string();
      case boost::urls::host_type::ipv6:
        return u.host_ipv6_address().to_string();
      default:
        return std::string(u.encoded_host());
    }
  };
  return text::EqualFold(a.scheme(), b.scheme()) && text::EqualFold(host(a), host(b)) && port(a) == port(b);
}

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
        setopt(easy, CURLOPT_WRITEFUNCTION, discardBody),
    };
    for (const CURLcode code : codes) {
      if (code != CURLE_OK) return Fail(std::string("http client: ") + curl->api->easy_strerror(code));
    }
    if (!caFile.empty()) {
      // The file's roots replace the system's: libcurl is also built with a directory of roots
      // (/etc/ssl/certs on Debian) that it would search beside the file, so that goes too.
      for (const CURLcode code :
           {setopt(easy, CURLOPT_CAINFO, caFile.c_str()), setopt(easy, CURLOPT_CAPATH, nullptr)}) {
        if (code != CURLE_OK) return Fail(std::string("http client: ") + curl->api->easy_strerror(code));
      }
    }
    return curl;
  }
};

std::optional<Target> DirectTarget(std::string_view url, const ProxyConfig& proxies) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "http" || parsed->has_userinfo() || parsed->has_fragment()) {
    return std::nullopt;
  }
  Target target;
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
      break;
    default:
      return std::nullopt;
  }
  if (parsed->has_port()) {
    if (parsed->port().empty() || parsed->port_number() == 0) return std::nullopt;
    target.port = parsed->port_number();
  }
  const std::string_view path = parsed->encoded_path();
  if (!path.starts_with('/') || text::NeedsPercentEncoding(path, targetBytes) || hasDotSegment(*parsed)) {
    return std::nullopt;
  }
  target.path = std::string(path);
  if (parsed->has_query()) {
    if (text::NeedsPercentEncoding(parsed->encoded_query(), targetBytes)) return std::nullopt;
    target.path.append("?").append(parsed->encoded_query());
  }
  if (!proxies.ProxyFor("http", target.host).empty()) return std::nullopt;
  return target;
}

std::optional<Target> DirectTarget(std::string_view url) {
  return DirectTarget(url, ProxyConfig::FromEnvironment());
}

Poster::Poster(std::string authorization, ProxyConfig proxies, std::string caFile, Limits limits)
    : authorization_(std::move(authorization)),
      directHeaders_(authorization_.empty() ? "" : authorization_ + "\r\n"),
      proxies_(std::move(proxies)),
      caFile_(std::move(caFile)),
      limits_(limits),
      direct_(limits) {}

Poster::~Poster() = default;

Result<std::unique_ptr<Poster>> Poster::New(Options options) {
  std::string authorization =
      options.bearerToken.empty() ? "" : "Authorization: Bearer " + options.bearerToken;
  return std::unique_ptr<Poster>(new Poster(std::move(authorization), std::move(options.proxies),
                                            std::move(options.caFile), options.limits));
}

Result<long> Poster::Post(const std::string& url, std::string_view contentType, std::string_view body) {
  const Clock::time_point deadline = Clock::now() + limits_.total;
  if (url != firstURL_) {
    firstTarget_ = DirectTarget(url, proxies_);
    firstURL_ = url;
  }
  Hop hop{.url = url};
  std::optional<Target> target = firstTarget_;
  for (;;) {
    if (!target) return handOver(hop, contentType, body, deadline);
    const Result<Answer> answer = direct_.Send(*target, hop.get ? Method::Get : Method::Post, contentType,
                                               hop.authorization ? directHeaders_ : "", body, deadline);
    if (!answer) return Fail(answer.error());
    if (!isRedirect(answer->status) || answer->location.empty()) return answer->status;
    if (hop.redirects == maxRedirects) return Fail(std::string(tooManyRedirects));
    Result<Hop> next = follow(hop, answer->status, answer->location);
    if (!next) return Fail(next.error());
    hop = std::move(*next);
    target = DirectTarget(hop.url, proxies_);
  }
}

// follow is the request that a redirect from `from` leads to. from.url is a URI: the own
// connection took it.
Result<Poster::Hop> Poster::follow(const Hop& from, int status, const std::string& location) const {
  const auto base = boost::urls::parse_uri(from.url);
  const auto reference = boost::urls::parse_uri_reference(location);
  boost::urls::url next;
  if (!base || !reference || !boost::urls::resolve(*base, *reference, next)) {
    return Fail("http client: the server redirected to \"" + location + "\", which is no URL");
  }
  next.remove_fragment();
  const auto first = boost::urls::parse_uri(firstURL_);
  return Hop{.url = std::string(next.buffer()),
             // As libcurl does: a POST becomes a GET after 301, 302 and 303, and stays one.
             .get = from.get || (status != 307 && status != 308),
             .authorization = first && sameOrigin(next, *first),
             .redirects = from.redirects + 1};
}

// handOver gives hop to libcurl, which follows what redirects remain of the report's ten
// itself, through the proxy chosen for hop.
Result<long> Poster::handOver(const Hop& hop, std::string_view contentType, std::string_view body,
                              Clock::time_point deadline) {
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
  // The report's time left; libcurl reads 0 as no limit.
  const long timeLeft =
      std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
  curl_->errorText[0] = '\0';
  api.easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  // The proxy is ours to choose. Set, even to "" for none, it keeps libcurl from reading the
  // proxy variables; an empty exception list keeps it from reading no_proxy and dropping the
  // proxy for a host it names.
  api.easy_setopt(easy, CURLOPT_PROXY, proxies_.ProxyFor(hop.url).c_str());
  api.easy_setopt(easy, CURLOPT_NOPROXY, "");
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (hop.get) api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects - hop.redirects));
  api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeLeft);

  const CURLcode code = api.easy_perform(easy);
  // The header list dies with this call; the handle must not point at it afterwards.
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (code == CURLE_TOO_MANY_REDIRECTS) return Fail(std::string(tooManyRedirects));
  if (code != CURLE_OK) {
    const char* text = curl_->errorText[0] != '\0' ? curl_->errorText.data() : api.easy_strerror(code);
    return Fail(text);
  }
  long status = 0;
  api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace vantrel::httpclient
