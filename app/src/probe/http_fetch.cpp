#include "probe/http_fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "session/emitters.hpp"
#include "session/scan_session.hpp"
#include "tdl/json.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "content-TYPE" -> "Content-Type".
std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

// What one request took from the device; each hop of a redirect has a fresh one.
struct Exchange {
    const tdl::Context* ctx = nullptr;
    std::string body;
    bool capped = false;
    HttpHeaders headers;
    size_t headerBytes = 0;
    size_t trailerBytes = 0;
    bool interim = false;     // the head read now is a 1xx answer's: a final one follows
    bool inTrailers = false;  // past the final answer's head: the lines are trailers
    std::string refused;      // set when a bound was passed: the transfer is aborted
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t n = size * count;
    size_t room = kMaxIdentityBody - x->body.size();
    x->body.append(data, std::min(n, room));
    if (n > room) {
        x->capped = true;
        return 0;  // enough: ends the transfer
    }
    return n;
}

// "HTTP/1.1 100 Continue" -> true.
bool isInterimStatusLine(std::string_view line) {
    auto space = line.find(' ');
    return space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
}

// libcurl hands header and trailer lines alike to this callback and bounds neither the
// trailers nor their number: a device that never ends them would fill the memory.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t n = size * count;
    size_t& used = x->inTrailers ? x->trailerBytes : x->headerBytes;
    const size_t limit = x->inTrailers ? kMaxIdentityTrailerBytes : kMaxIdentityHeaderBytes;
    if (n > limit - std::min(used, limit)) {
        x->refused = fmt::format("the page's {} passed {} KiB", x->inTrailers ? "trailers" : "headers", limit / 1024);
        return 0;  // a short count aborts the transfer
    }
    used += n;
    std::string_view line(data, n);
    if (!x->inTrailers && line.starts_with("HTTP/")) {
        x->headers.clear();  // a new answer (after a 1xx): its headers only
        x->interim = isInterimStatusLine(line);
        return n;
    }
    if (tdl::trimView(line).empty()) {
        if (!x->interim) x->inTrailers = true;
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = canonicalHeaderName(tdl::trimView(line.substr(0, colon)));
    if (!name.empty()) x->headers[name].push_back(tdl::trim(line.substr(colon + 1)));
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->ctx->cancelled() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// A device's text in a diagnostic: printable and short.
std::string shownText(std::string_view text) {
    constexpr size_t kShown = 80;
    std::string out;
    for (char c : text.substr(0, kShown)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > kShown) out += "...";
    return out;
}

// The next hop of a redirect: its URL, or why it is refused. Only the device's own literal
// address is followed; a name would have to be resolved (and could name anything), and
// any other address is another machine or the workstation itself.
struct Hop {
    std::string url;
    std::string refused;
};

Hop redirectHop(const char* location, const std::string& device) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    // Any scheme parses, so that one we do not speak is refused by name.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, location, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return {"", "redirect to an unusable address refused: " + shownText(location)};
    }
    char *scheme = nullptr, *host = nullptr, *url = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    CurlString schemeText(scheme);
    curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    CurlString hostText(host);
    const std::string s = scheme ? tdl::toLower(scheme) : "";
    if (s != "http" && s != "https") return {"", "redirect to another scheme refused: " + shownText(s)};
    if (host == nullptr || device != host) {
        return {"", "redirect to another host refused: " + shownText(host ? host : "")};
    }
    if (curl_url_get(u.get(), CURLUPART_URL, &url, 0) != CURLUE_OK || url == nullptr) {
        return {"", "redirect to an unusable address refused: " + shownText(location)};
    }
    CurlString urlText(url);
    return {url, ""};
}

bool isSuccessfulHTTPIdentityStatus(long status) { return status >= 200 && status <= 299; }

// A 2xx page over TLS whose end is only the server closing the connection (no length,
// not chunked), without the TLS close_notify many devices never send: OpenSSL takes
// the close as the page's end, Schannel reports a receive error. Either way nothing
// tells a cut page from a whole one, so both builds keep what arrived.
bool closeDelimitedTLSPage(CURL* c, CURLcode rc, const Exchange& x) {
    if (rc != CURLE_RECV_ERROR || x.body.empty()) return false;
    long status = 0;
    char* scheme = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c, CURLINFO_SCHEME, &scheme);
    if (!isSuccessfulHTTPIdentityStatus(status) || scheme == nullptr || tdl::toLower(scheme) != "https") return false;
    if (x.headers.contains("Content-Length")) return false;
    auto encoding = x.headers.find("Transfer-Encoding");
    return encoding == x.headers.end() ||
           std::none_of(encoding->second.begin(), encoding->second.end(),
                        [](const std::string& v) { return tdl::toLower(v).find("chunked") != std::string::npos; });
}

// The scan's diagnostics tell why a device's page, or the rest of its pages, were given up.
void emitIdentityDiagnostic(const ScanSession& session, std::int64_t scanID, const std::string& ip, int port,
                            const char* outcome, const std::string& detail) {
    tdl::Json d = diagnosticRecord(kSourceHttpIdentity, kIdentityFetchBackend, "identity_page");
    d["ip"] = ip;
    d["port"] = port;
    d["outcome"] = outcome;
    d["detail"] = detail;
    // The probe holds the session read-only, but sending an event is what every session
    // does from any thread; the object itself is never const.
    emitServiceDiagnostic(const_cast<ScanSession&>(session), scanID, d);
}

}  // namespace

std::string httpHeaderText(const HttpHeaders& headers) {
    std::vector<std::string> lines;
    for (const auto& [name, values] : headers) {
        std::string line = name + ": ";
        for (size_t i = 0; i < values.size(); ++i) line += (i ? ", " : "") + values[i];
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

tdl::Result<HTTPIdentityPage> fetchHTTPIdentityPage(const ScanSession& session, const tdl::Context& ctx,
                                                    const std::string& scheme, const std::string& host, int port,
                                                    int timeoutMS, const std::string& path) {
    initCurlOnce();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return tdl::fail("cannot create an HTTP request");
    std::string url = fmt::format("{}://{}:{}{}", scheme, host, port, path);
    const std::string agent = session.userAgent();
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, (std::string("Accept: ") + kIdentityAccept).c_str()));

    Exchange x;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed below, where their host is checked.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);  // devices serve self-signed certificates
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    // One budget for the whole exchange, every hop of it.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS + kIdentityReadBudgetMS);
    HTTPIdentityPage page;
    for (int hop = 0;; ++hop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return page;
        x = Exchange{};
        x.ctx = &ctx;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(timeoutMS, left)));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        CURLcode rc = curl_easy_perform(c);
        if (ctx.cancelled()) return tdl::fail(tdl::Error::cancelled());
        if (!x.refused.empty()) {
            page.refused = std::move(x.refused);
            return page;
        }
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.capped) && !closeDelimitedTLSPage(c, rc, x)) return page;
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        if (status >= 300 && status <= 399 && status != 304 &&
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
            if (hop >= kMaxIdentityRedirects) {
                page.refused = fmt::format("more than {} redirects", kMaxIdentityRedirects);
                return page;
            }
            Hop next = redirectHop(location, host);
            if (!next.refused.empty()) {
                page.refused = std::move(next.refused);
                return page;
            }
            url = std::move(next.url);
            continue;
        }
        page.status = status;
        if (isSuccessfulHTTPIdentityStatus(page.status)) page.text = httpHeaderText(x.headers) + "\n" + x.body;
        page.headers = std::move(x.headers);
        return page;
    }
}

std::optional<HTTPIdentity> parseHTTPIdentityPage(const HTTPIdentityPage& page, const TeskIdentityRules& rules) {
    if (page.status == 0) return std::nullopt;
    if (isSuccessfulHTTPIdentityStatus(page.status)) return parseHTTPIdentityText(page.text, rules);
    auto values = [&](const char* name) {
        auto it = page.headers.find(name);
        return it == page.headers.end() ? std::vector<std::string>() : it->second;
    };
    return httpRefusalIdentity(values("Www-Authenticate"), values("Server"), rules);
}

tdl::Result<std::string> fetchHTTPIdentityText(const ScanSession& session, const tdl::Context& ctx,
                                               const std::string& scheme, const std::string& host, int port,
                                               int timeoutMS, const std::string& path) {
    auto page = fetchHTTPIdentityPage(session, ctx, scheme, host, port, timeoutMS, path);
    if (!page) return tdl::fail(page.error());
    return std::move(page->text);
}

tdl::Result<std::optional<HTTPIdentity>> probeHTTPIdentity(const ScanSession& session, const tdl::Context& ctx,
                                                           std::int64_t scanID, const std::string& ip,
                                                           const std::vector<int>& openPorts, int timeoutMS,
                                                           const IdentityBudget& budget) {
    const std::vector<int> ports = identityCandidatePorts(openPorts);
    const auto& paths = session.rules().httpIdentityPaths;
    const int timeout = std::max(timeoutMS, kMinIdentityTimeoutMS);
    // The pages are fetched under the budget's context where there is one: its end stops
    // the page under way and skips the rest, while the scan goes on.
    const tdl::Context& fetching = budget.context ? *budget.context : ctx;
    size_t total = 0;
    for (int port : ports) total += paths.size() * protocolCandidatesForPort(port).size();
    size_t asked = 0;
    std::optional<HTTPIdentity> identity;
    auto spent = [&](const std::string& scheme, int port, const std::string& path) {
        emitIdentityDiagnostic(
            session, scanID, ip, port, "identity_budget_spent",
            fmt::format("{} of {} page requests left after the {} ms identity budget, from {}://{}:{}{}", total - asked,
                        total, budget.ms, scheme, ip, port, path));
        return identity;
    };
    for (int port : ports) {
        for (const auto& path : paths) {
            for (const auto& scheme : protocolCandidatesForPort(port)) {
                if (auto active = session.ensureActiveScan(scanID); !active) return tdl::fail(active.error());
                if (ctx.cancelled()) return tdl::fail(tdl::Error::cancelled());
                if (fetching.cancelled()) return spent(scheme, port, path);
                auto page = fetchHTTPIdentityPage(session, fetching, scheme, ip, port, timeout, path);
                if (!page) {
                    if (!ctx.cancelled() && fetching.cancelled()) return spent(scheme, port, path);
                    return tdl::fail(page.error());
                }
                ++asked;
                if (!page->refused.empty()) {
                    emitIdentityDiagnostic(session, scanID, ip, port, "page_refused",
                                           fmt::format("{}://{}:{}{}: {}", scheme, ip, port, path, page->refused));
                }
                if (auto found = parseHTTPIdentityPage(*page, session.rules())) {
                    identity = mergeHTTPIdentity(identity, found);
                    if (!identity->productDescription.empty()) return identity;
                }
            }
            if (path == "/index.html" && identity && !identity->mac.empty() &&
                isSpecificHTTPProduct(identity->product)) {
                return identity;
            }
        }
    }
    return identity;
}

}  // namespace locator
