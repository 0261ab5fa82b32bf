#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/httpclient/client.hpp"

namespace vantrel::httpclient {

// Poster posts bodies over HTTP(S), through one connection that is kept for reuse between
// requests: the agent's reports, and the server's alert deliveries. Proxies come from the
// environment: http_proxy or HTTP_PROXY for "http" URLs, https_proxy or HTTPS_PROXY for
// "https", all_proxy or ALL_PROXY for either when the scheme's own is unset, and no_proxy or
// NO_PROXY for the hosts reached directly; where both cases of a name are set, the lower-case
// one wins. "https" servers are checked against the
// system's trusted roots, or against those of the CA file alone when one is given (an https
// proxy's own certificate is still checked against the system's). At most 10 redirects are
// followed, and a connection attempt and the whole request are held to the limits' connect and
// total times, so an unanswering server cannot hold the caller. Only http and https URLs are
// fetched. Used from one thread at a time.
//
// A plain "http" server reached without a proxy gets the requests over our own small HTTP/1.1
// Connection, which speaks no TLS; everything else, "https" included, and every request after
// the server first answers with a redirect, goes through libcurl, which is loaded for it on
// first use. Most agents never load it: it brings some thirty libraries and their set-up,
// several MB of private memory, and costs a report twice the CPU time.
class Poster {
 public:
  struct Options {
    // With a bearerToken every request carries "Authorization: Bearer TOKEN"; libcurl drops the
    // header when a redirect leads to another host. The token must be visible ASCII.
    std::string bearerToken = {};
    // With a caFile (a PEM file of root certificates, checked beforehand), libcurl trusts its
    // roots alone, like curl's --cacert.
    std::string caFile = {};
    // connect and total are kept to the millisecond; maxHead and maxDrained serve the own
    // connection.
    Limits limits{};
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
  // CurlHop is how libcurl takes a request: from the start, or from a redirect already taken.
  struct CurlHop {
    bool get = false;           // the redirect turned the POST into a GET
    bool authorization = true;  // the token may go along
    long maxRedirects = 10;
  };
  Poster(std::string authorization, std::string httpProxy, std::string caFile, Limits limits);
  Result<long> postWithCurl(const std::string& url, std::string_view contentType,
                            std::string_view body, const CurlHop& hop);

  std::string authorization_;   // the header line, or empty
  std::string directHeaders_;   // the same with its line end, for the own connection
  std::string httpProxy_;      // HTTP_PROXY where libcurl would not read it, or empty
  std::string caFile_;         // the roots that replace the system's, or empty
  Limits limits_;
  std::unique_ptr<Curl> curl_;  // made on first use
  Connection direct_;
  std::string directURL_;  // the URL that directTarget_ was worked out for
  std::optional<Target> directTarget_;
  bool redirected_ = false;  // the server redirects: libcurl follows from now on
};

// DirectTarget is where a POST to url goes over the own Connection, or nullopt when
// the URL needs libcurl: a scheme other than "http", credentials, a zone in the host, a
// fragment, a path with dot segments or with bytes that libcurl would rewrite, or a proxy
// that the environment names for the host (the proxy variables are read on every call).
std::optional<Target> DirectTarget(std::string_view url);

}  // namespace vantrel::httpclient
