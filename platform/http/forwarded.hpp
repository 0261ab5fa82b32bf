#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/request.hpp"
#include "platform/netip/netip.hpp"

// What a proxy in front of the server says about a request: which client it stands for, and
// whether that client reached the proxy over TLS.
namespace vantrel::http {

// TrustedProxies is the set of peers whose X-Forwarded-For the server believes (its
// -trusted-proxy ranges). It does not change once parsed and may be read from any thread.
class TrustedProxies {
 public:
  // Parse reads a comma-separated list of addresses and ranges ("127.0.0.1,::1,10.0.0.0/8",
  // netip::ParsePrefix's forms, blanks around each allowed). The empty text is no proxy at
  // all. Fails with ParsePrefix's error for the first entry that is none.
  static Result<TrustedProxies> Parse(std::string_view list);

  bool Empty() const { return ranges_.empty(); }
  bool Contains(const netip::Addr& a) const;

  // ClientAddr is the address, without a port, of the client that the request stands for.
  // For a peer in a trusted range it comes from the X-Forwarded-For headers, their entries
  // read in order as one list: the rightmost entry that is not itself in a trusted range, or
  // the leftmost when all are. What a client wrote further left is never read, so it cannot
  // pass for another client. The peer's own address is the answer for any other peer, and
  // for a trusted one that sent no entry or whose entries, read from the right, reach one
  // that is no address before an untrusted one. A peer address that does not parse is given
  // whole.
  std::string ClientAddr(const Request& r) const;

 private:
  std::vector<netip::Prefix> ranges_;
};

// ForwardedTLS tells whether the request says it reached a proxy over TLS: an
// X-Forwarded-Proto entry "https" (any letter case), or a Forwarded element with proto=https.
// It is believed from every peer: a client that forges it only gets a cookie that its own
// browser then keeps off plain HTTP.
bool ForwardedTLS(const Request& r);

}  // namespace vantrel::http
