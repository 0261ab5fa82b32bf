#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vantrel::agent {

// checkCAFile tells whether the file at path can stand in for the system's trusted roots: it
// can be read and holds at least one well-formed PEM certificate block, a line
// "-----BEGIN CERTIFICATE-----", base64 lines, and a line "-----END CERTIFICATE-----". Text
// around the blocks (the comments and dumps that bundles carry) is allowed. The certificates
// themselves are libcurl's to judge: the agent links no TLS library. This catches the wrong
// path or file at start, where the alternative is one TLS error per report. Fails with the
// reason alone; the caller names the path.
[[nodiscard]] Status checkCAFile(const std::string& path);

// checkPEMCertificates is the block check of checkCAFile on the file's text.
[[nodiscard]] Status checkPEMCertificates(std::string_view text);

}  // namespace vantrel::agent
