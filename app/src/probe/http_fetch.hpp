#pragma once
// Fetching a device's identity pages with libcurl: one fresh handle per page, the given
// timeout for the connection and a budget of its own for reading the page, no kept connections, certificates not
// checked (devices serve self-signed ones), at most 10 redirects, a 64 KiB body cap, and an abort as soon as the scan
// is cancelled.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "probe/http_identity.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace locator {

class ScanSession;

inline constexpr int kMinIdentityTimeoutMS = 1200;
// Embedded web servers often take a second or two to render a page once connected: the
// read gets this long after the connection, whatever the connect timeout.
inline constexpr int kIdentityReadBudgetMS = 3000;
inline constexpr const char* kIdentityAccept =
    "application/json,text/html,application/xhtml+xml,application/xml,text/plain,*/*;q=0.2";

// Header name in its canonical form (Content-Type) -> values in arrival order.
using HttpHeaders = std::map<std::string, std::vector<std::string>>;

// "Name: v1, v2" per header, sorted, joined with line feeds.
[[nodiscard]] std::string httpHeaderText(const HttpHeaders& headers);

// One answer to a page request.
struct HTTPIdentityPage {
    long status = 0;      // 0: no answer (unreachable, TLS failure, timeout)
    HttpHeaders headers;  // of the last answer, whatever its status
    std::string text;     // 2xx only: the header text, a line feed and at most 64 KiB of the body
};

// timeoutMS bounds the connection, kIdentityReadBudgetMS more the answer. Only a
// cancelled scan is an error. The body of an answer outside 2xx is never kept.
tdl::Result<HTTPIdentityPage> fetchHTTPIdentityPage(const ScanSession& session, const tdl::Context& ctx,
                                                    const std::string& scheme, const std::string& host, int port,
                                                    int timeoutMS, const std::string& path);

// A 2xx page through the maker's page rules; any other answer by its realms and Server header.
[[nodiscard]] std::optional<HTTPIdentity> parseHTTPIdentityPage(const HTTPIdentityPage& page,
                                                                const TeskIdentityRules& rules);

// The text of fetchHTTPIdentityPage; empty when the page cannot be had (no answer or a
// status outside 2xx).
tdl::Result<std::string> fetchHTTPIdentityText(const ScanSession& session, const tdl::Context& ctx,
                                               const std::string& scheme, const std::string& host, int port,
                                               int timeoutMS, const std::string& path);

// Tries the address's open web ports, the rule paths and both schemes until a
// description is found (or a maker MAC with a specific model by "/index.html").
tdl::Result<std::optional<HTTPIdentity>> probeHTTPIdentity(const ScanSession& session, const tdl::Context& ctx,
                                                           std::int64_t scanID, const std::string& ip,
                                                           const std::vector<int>& openPorts, int timeoutMS);

}  // namespace locator
