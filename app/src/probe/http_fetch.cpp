#include "probe/http_fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "session/scan_session.hpp"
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

struct Exchange {
    const tdl::Context* ctx = nullptr;
    std::string body;
    bool capped = false;
    HttpHeaders headers;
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

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        x->headers.clear();  // a new response (after a redirect or a 100): its headers only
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
    const std::string url = fmt::format("{}://{}:{}{}", scheme, host, port, path);
    const std::string agent = session.userAgent();
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, (std::string("Accept: ") + kIdentityAccept).c_str()));

    Exchange x;
    x.ctx = &ctx;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMS));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMS) + kIdentityReadBudgetMS);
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

    CURLcode rc = curl_easy_perform(c);
    if (ctx.cancelled()) return tdl::fail(tdl::Error::cancelled());
    HTTPIdentityPage page;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.capped) && !closeDelimitedTLSPage(c, rc, x)) return page;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &page.status);
    if (isSuccessfulHTTPIdentityStatus(page.status)) page.text = httpHeaderText(x.headers) + "\n" + x.body;
    page.headers = std::move(x.headers);
    return page;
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
                                                           const std::vector<int>& openPorts, int timeoutMS) {
    const std::vector<int> ports = identityCandidatePorts(openPorts);
    if (ports.empty()) return std::optional<HTTPIdentity>();
    const int timeout = std::max(timeoutMS, kMinIdentityTimeoutMS);
    std::optional<HTTPIdentity> identity;
    for (int port : ports) {
        for (const auto& path : session.rules().httpIdentityPaths) {
            for (const auto& scheme : protocolCandidatesForPort(port)) {
                if (auto active = session.ensureActiveScan(scanID); !active) return tdl::fail(active.error());
                auto page = fetchHTTPIdentityPage(session, ctx, scheme, ip, port, timeout, path);
                if (!page) return tdl::fail(page.error());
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
