#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vantrel::agent {

// Client posts report bodies over HTTP(S) with libcurl, through one connection that is kept for
// reuse between reports. Proxies come from the environment: http_proxy or HTTP_PROXY for
// "http" URLs, https_proxy or HTTPS_PROXY for "https", all_proxy or ALL_PROXY for either when
// the scheme's own is unset, and no_proxy or NO_PROXY for the hosts reached directly; where both
// cases of a name are set, the lower-case one wins. "https" servers are checked against the
// system's trusted roots, at most 10 redirects are followed, a connection attempt is given
// 30 s and the whole request 30 s, so an unanswering server cannot hold the agent. Only http and https URLs are fetched. Used from one thread at a time;
// curl_global_init must have run before New.
class Client {
 public:
  // With a bearerToken every request carries "Authorization: Bearer TOKEN"; libcurl drops the
  // header when a redirect leads to another host. The token must be visible ASCII.
  [[nodiscard]] static Result<std::unique_ptr<Client>> New(std::string bearerToken = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Post sends body with the given Content-Type and returns the status code of the last answer;
  // the answer's body is discarded. Fails with libcurl's error text when no answer came.
  [[nodiscard]] Result<long> Post(const std::string& url, std::string_view contentType,
                                  std::string_view body);

 private:
  struct Handle;
  Client(std::unique_ptr<Handle> handle, std::string authorization, std::string httpProxy);
  std::unique_ptr<Handle> handle_;
  std::string authorization_;  // the header line, or empty
  std::string httpProxy_;      // HTTP_PROXY where libcurl would not read it, or empty
};

}  // namespace vantrel::agent
