#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/httpclient/proxy.hpp"

namespace vantrel::httpclient {

// Poster posts bodies over HTTP(S), through one connection that is kept for reuse between
// requests: the agent's reports, and the server's alert deliveries. The proxy of each request
// is the decision of a ProxyConfig (proxy.hpp), read from the environment when the Poster is
// made. "https" servers are checked against the system's trusted roots, or against those of the
// CA file alone when one is given (an https proxy's own certificate is still checked against
// the system's). At most 10 redirects are followed, and a connection attempt and the whole
// request, redirects included, are held to the limits' connect and total times, so an
// unanswering server cannot hold the caller. Only http and https URLs are fetched. Used from
// one thread at a time.
//
// A plain "http" server reached without a proxy gets the requests over our own small HTTP/1.1
// Connection, which speaks no TLS, and its redirects are followed here the way libcurl follows
// them: 301, 302 and 303 turn the POST into a GET, 307 and 308 repeat it, the token goes along
// only to the scheme, host and port of the first request, a fragment is dropped. A request the
// own Connection cannot carry ("https", a proxy, credentials in the URL, ...), from the start
// or at a redirect, goes to libcurl, which is loaded for it on first use and follows the
// remaining redirects itself, through the proxy chosen for that request. Most agents never load
// it: it brings some thirty libraries and their set-up, several MB of private memory, and costs
// a report twice the CPU time.
class Poster {
 public:
  struct Options {
    // With a bearerToken every request carries "Authorization: Bearer TOKEN", but those that a
    // redirect sends to another scheme, host or port. The token must be visible ASCII.
    std::string bearerToken = {};
    // With a caFile (a PEM file of root certificates, checked beforehand), libcurl trusts its
    // roots alone, like curl's --cacert.
    std::string caFile = {};
    // connect and total are kept to the millisecond; maxHead and maxDrained serve the own
    // connection.
    Limits limits{};
    // By default the environment's, read as the Options are made.
    ProxyConfig proxies = ProxyConfig::FromEnvironment();
  };

  [[nodiscard]] static Result<std::unique_ptr<Poster>> New(Options options);
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Post sends body with the given Content-Type and returns the status code of the last answer;
  // the answer's body is discarded. Fails with a text naming the fault when no answer came.
  [[nodiscard]] Result<long> Post(const std::string& url, std::string_view contentType,
                                  std::string_view body);

 private:
  struct Curl;
  // Hop is one request of a report: the first, or one a redirect leads to.
  struct Hop {
    std::string url;
    bool get = false;           // a redirect turned the POST into a GET
    bool authorization = true;  // the token may go along
    int redirects = 0;          // the redirects that led here
  };
  Poster(std::string authorization, ProxyConfig proxies, std::string caFile, Limits limits);
  Result<Hop> follow(const Hop& from, int status, const std::string& location) const;
  Result<long> handOver(const Hop& hop, std::string_view contentType, std::string_view body,
                        std::chrono::steady_clock::time_point deadline);

  std::string authorization_;  // the header line, or empty
  std::string directHeaders_;  // the same with its line end, for the own connection
  ProxyConfig proxies_;
  std::string caFile_;  // the roots that replace the system's, or empty
  Limits limits_;
  std::unique_ptr<Curl> curl_;  // made on first use
  Connection direct_;
  std::string firstURL_;  // the URL that firstTarget_ was worked out for
  std::optional<Target> firstTarget_;
};

// DirectTarget is where a POST to url goes over the own Connection, or nullopt when the URL
// needs libcurl: a scheme other than "http", credentials, a zone in the host, a fragment, a
// path with dot segments or with bytes that libcurl would rewrite, or a proxy that proxies
// names for the host.
std::optional<Target> DirectTarget(std::string_view url, const ProxyConfig& proxies);
// DirectTarget(url) is the same with the proxies of the environment, read on every call.
std::optional<Target> DirectTarget(std::string_view url);

}  // namespace vantrel::httpclient
