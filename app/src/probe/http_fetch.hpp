#pragma once
// Fetching a device's identity pages with libcurl: one fresh handle per page, the given
// timeout for the connection and a budget of its own for reading the page, no kept connections, certificates not
// checked (devices serve self-signed ones), a 64 KiB body cap, and an abort as soon as the scan is cancelled. A page
// is hostile input: its header lines and its trailer lines are held to 16 KiB each, and its redirects are followed
// here (at most 10), only to the same address (another port or scheme of it), never to a name or another address.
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
// All header lines of one answer together (status lines included), and all its trailer lines.
inline constexpr size_t kMaxIdentityHeaderBytes = 16 * 1024;
inline constexpr size_t kMaxIdentityTrailerBytes = 16 * 1024;
inline constexpr int kMaxIdentityRedirects = 10;
// The backend named in the diagnostic of a page given up.
inline constexpr const char* kIdentityFetchBackend = "app_identity_fetch";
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
    // Why an answer that came was given up, with nothing of it kept (status 0): "the page's
    // headers passed 16 KiB", "redirect to another host refused: 127.0.0.2". Empty otherwise.
    std::string refused;
};

// timeoutMS bounds the connection, kIdentityReadBudgetMS more the answer (all hops of it
// together). Only a cancelled scan is an error. The body of an answer outside 2xx is
// never kept. host is the device's literal address: the only host a redirect may name.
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

// A device's time for all its pages: a child of the scan's context that something
// cancels after ms (none: the pages have only their own timeouts).
struct IdentityBudget {
    const tdl::Context* context = nullptr;
    int ms = 0;
};

// Tries the address's open web ports, the rule paths and both schemes until a
// description is found (or a maker MAC with a specific model by "/index.html"). A page
// given up (see HTTPIdentityPage::refused) adds nothing and is told in a diagnostic; so
// is the rest of the pages when the budget ends, which keeps what was learnt.
tdl::Result<std::optional<HTTPIdentity>> probeHTTPIdentity(const ScanSession& session, const tdl::Context& ctx,
                                                           std::int64_t scanID, const std::string& ip,
                                                           const std::vector<int>& openPorts, int timeoutMS,
                                                           const IdentityBudget& budget = {});

}  // namespace locator
