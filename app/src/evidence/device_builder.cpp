// The one-record-at-a-time rules of device building, host-name grading and the final
// steps shared with the indexed pipeline (device_merge.cpp).
#include "evidence/device_builder.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "config/ipv4.hpp"
#include "evidence/device_merge_internal.hpp"
#include "evidence/mac_vendor.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {

// Decides between the hand-written checks and RE2. The cast matters: where char is signed, a byte
// such as 0xC3 is negative and would compare as less than 0x80.
bool isAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool hasDigit(std::string_view s) { return std::any_of(s.begin(), s.end(), isDigit); }
bool hasAnyOf(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// The graded patterns. Case-insensitive RE2 matching also folds a few non-ASCII letters
// onto ASCII ones (the long s, the Kelvin sign), so non-ASCII text always goes through
// these; ASCII text takes the equivalent hand-written checks below, which are much
// cheaper and run for every host name of every emission.
const RE2& genericTitlePattern() {
    // A function-local static is compiled on the first call, which C++ makes thread-safe, and
    // shared from then on. The other patterns below work the same way.
    static const RE2 re("(?i)^(pwd|login|log[ -]?in|sign[ -]?in|admin|home|index|status|dashboard)$");
    return re;
}
// The brand's letters only: its word edges are checked by hand, as ASCII ones (RE2's \b
// would see no edge after a Kelvin sign, which folds onto k).
const RE2& brandLettersPattern() {
    static const RE2 re("(?i)(tesk)");
    return re;
}
const RE2& placeholderPattern() {
    static const RE2 re("(?i)^(unknown|unavailable)\\.?$");
    return re;
}
const RE2& localSuffixPattern() {
    static const RE2 re("(?i)\\.local$");
    return re;
}
const RE2& modelNumberPattern() {
    static const RE2 re("(?i)\\b([0-9]{4}[a-z0-9-]*)\\b");
    return re;
}

bool isGenericTitleAscii(std::string_view t) {
    // Spells out what [ -]? allows in genericTitlePattern: "log" and "in" joined, with a blank or
    // with a hyphen, and the same for "sign". Change the two together, or ASCII and non-ASCII
    // titles are graded by different rules.
    static const std::string_view titles[] = {"pwd",     "login", "log in", "log-in", "signin", "sign in",
                                              "sign-in", "admin", "home",   "index",  "status", "dashboard"};
    std::string lower = tdl::toLower(t);
    return std::find(std::begin(titles), std::end(titles), lower) != std::end(titles);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasBrandWordAscii(std::string_view t) {
    // Written as p + 4 <= size because size - 4 would wrap around for a text shorter than four
    // bytes.
    for (size_t p = 0; p + 4 <= t.size(); ++p) {
        if (lowerAscii(t[p]) != 't' || lowerAscii(t[p + 1]) != 'e' || lowerAscii(t[p + 2]) != 's' ||
            lowerAscii(t[p + 3]) != 'k') {
            continue;
        }
        // The word must stand alone: "my-TESK 2110" has it, with a hyphen and a blank at its
        // edges, but "TESK2110" has not, since the 2 is a word character. An underscore counts as
        // a word character too.
        bool leftEdge = p == 0 || !isWordChar(t[p - 1]);
        bool rightEdge = p + 4 == t.size() || !isWordChar(t[p + 4]);
        if (leftEdge && rightEdge) return true;
    }
    return false;
}

bool hasLocalSuffixAscii(std::string_view t) {
    // The length test must come first: for a shorter text size() - 6 would wrap around and substr
    // would throw.
    return t.size() >= 6 && tdl::toLower(t.substr(t.size() - 6)) == ".local";
}

bool isGenericTitle(std::string_view t) {
    return isAscii(t) ? isGenericTitleAscii(t) : RE2::PartialMatch(t, genericTitlePattern());
}
bool hasBrandWordUnicode(std::string_view t) {
    re2::StringPiece rest(t.data(), t.size()), letters;
    while (RE2::FindAndConsume(&rest, brandLettersPattern(), &letters)) {
        // FindAndConsume moves rest past each match, but letters still points into t, so the
        // pointer difference is the offset in the whole text. The end comes from the matched size,
        // not from 4, because a folded letter takes more than one byte (the Kelvin sign takes
        // three).
        size_t begin = static_cast<size_t>(letters.data() - t.data()), end = begin + letters.size();
        if ((begin == 0 || !isWordChar(t[begin - 1])) && (end == t.size() || !isWordChar(t[end]))) return true;
    }
    return false;
}
bool hasBrandWord(std::string_view t) { return isAscii(t) ? hasBrandWordAscii(t) : hasBrandWordUnicode(t); }
// Empty, "unknown" or "unavailable" in any case (a trailing full stop allowed).
bool isPlaceholderName(std::string_view t) {
    // A name that normalises to nothing counts as a placeholder as well, which gives blank input
    // the lowest grade in hostnameQuality.
    std::string n = normalizedHostname(t);
    if (n.empty() || n == "unknown" || n == "unavailable") return true;
    return !isAscii(t) && RE2::FullMatch(t, placeholderPattern());
}
bool hasLocalSuffix(std::string_view t) {
    return isAscii(t) ? hasLocalSuffixAscii(t) : RE2::PartialMatch(t, localSuffixPattern());
}

// Tests the shape alone, four groups of one to three digits with dots between them and nothing
// after; the value of a group is not checked.
bool isDottedQuad(std::string_view t) {
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        size_t start = pos;
        while (pos < t.size() && pos - start < 4 && isDigit(t[pos])) ++pos;
        // The loop above takes up to four digits, so a group that is too long shows up as length 4
        // and is refused here.
        size_t len = pos - start;
        if (len < 1 || len > 3) return false;
        if (part < 3) {
            if (pos >= t.size() || t[pos] != '.') return false;
            ++pos;
        }
    }
    return pos == t.size();
}

}  // namespace

// ---- Host-name grading -------------------------------------------------------------

// Hexadecimal digits in either case: "FE80::1" is as much an address as "fe80::1".
bool isIPAddressText(std::string_view text) {
    std::string_view t = tdl::trimUnicodeView(text);
    if (isDottedQuad(t)) return true;
    // Without the colon rule a plain word made of hex digits, such as "cafe", would pass for an
    // address.
    if (t.empty() || t.find(':') == std::string_view::npos) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        char l = lowerAscii(c);
        return isDigit(c) || (l >= 'a' && l <= 'f') || c == ':';
    });
}

// Unicode white space counts as white space throughout: a no-break space trims like a
// blank and makes a name words, as it does on the page.
int hostnameQuality(std::string_view text) {
    std::string_view t = tdl::trimUnicodeView(text);
    if (isPlaceholderName(t)) return 0;
    if (isIPAddressText(t) || isGenericTitle(t)) return 1;
    // Brand and number with no separator but blanks reads as a product title, not as a host name.
    // "TESK-2110" has a hyphen, so it goes on to the next test and gets 4.
    if (hasBrandWord(t) && hasDigit(t) && !hasAnyOf(t, "-_.") && !hasLocalSuffix(t)) return 2;
    if (!tdl::hasUnicodeWhiteSpace(t) && (hasAnyOf(t, "._-") || hasDigit(t) || hasLocalSuffix(t))) return 4;
    return 3;
}

namespace detail {

// A current name of grade 0 gives way to any candidate, even another of grade 0. Grades 1 and 2
// give way to a higher grade. From grade 3 on the current name stays, so "Living Room" (3) is not
// replaced by "nas-1" (4), and a name does not keep changing as evidence arrives.
bool prefersCandidate(int currentQuality, int candidateQuality) {
    return currentQuality == 0 || (candidateQuality != 0 && candidateQuality > currentQuality && currentQuality <= 2);
}

}  // namespace detail

std::string preferHostnameCandidate(std::string_view current, std::string_view candidate) {
    std::string_view a = tdl::trimView(current), b = tdl::trimView(candidate);
    return std::string(detail::prefersCandidate(hostnameQuality(a), hostnameQuality(b)) ? b : a);
}

std::string bestHostname(std::string_view current, std::string_view preferred,
                         const std::vector<std::string>& candidates) {
    // The order of the candidates matters: once best reaches grade 3, later ones cannot replace
    // it. While best is still at grade 0, each candidate takes its place, even a blank one, which
    // is why best can be empty after the loop and firstValue is asked.
    std::string best = preferHostnameCandidate(current, preferred);
    for (const auto& c : candidates) best = preferHostnameCandidate(best, c);
    if (!best.empty()) return best;
    return firstValue(candidates);
}

std::string deviceName(const Device& device) {
    if (!tdl::trimView(device.primaryHostname).empty()) return device.primaryHostname;
    std::string first = firstValue(device.hostnames);
    if (!first.empty()) return first;
    return device.name;
}

// ---- Matching ----------------------------------------------------------------------

namespace detail {

// A device's mac may hold several values joined by "/"; the first one stands for the device in
// matching, as it does in finalizeDeviceFields.
std::string deviceMACKey(const Device& device) { return compactHex(firstJoinedValue(device.mac, "/")); }

// A blank side is missing knowledge, not a contradiction, so two addresses conflict only when both
// are present and differ. mergeMACConflicts treats MACs the same way.
bool ipTextsConflict(std::string_view deviceIP, std::string_view recordIP) {
    return !tdl::trimView(deviceIP).empty() && !tdl::trimView(recordIP).empty() && deviceIP != recordIP;
}

std::string recordMatchHost(const EvidenceRecord& record) {
    return normalizedHostname(firstNonEmpty(record.hostname, firstValue(record.hostnames)));
}

}  // namespace detail

bool mergeMACConflicts(const Device& device, const EvidenceRecord& record) {
    std::string a = detail::deviceMACKey(device);
    std::string b = compactHex(record.mac);
    return !a.empty() && !b.empty() && a != b;
}

bool mergeIdentityConflicts(const Device& device, const EvidenceRecord& record) {
    return detail::ipTextsConflict(device.ip, record.ip) || mergeMACConflicts(device, record);
}

// Finds the device a record belongs to by three keys in falling order of strength: MAC, IP, host
// name. Each key is tried on the whole list before the next, so a MAC match at index 3 beats an IP
// match at index 0. Within one key the first device wins; -1 means that the record starts a new
// device.
int findMergeIndex(const std::vector<Device>& devices, const EvidenceRecord& record) {
    std::string ip = tdl::trim(record.ip);
    std::string mac = compactHex(record.mac);
    std::string host = detail::recordMatchHost(record);
    const int n = static_cast<int>(devices.size());
    if (!mac.empty()) {
        for (int i = 0; i < n; ++i) {
            if (detail::deviceMACKey(devices[i]) == mac) return i;
        }
    }
    if (!ip.empty()) {
        for (int i = 0; i < n; ++i) {
            // The same IP with two known, different MACs is taken as two machines, for instance
            // after an address was handed on. A device or record without a MAC can still match
            // here.
            if (devices[i].ip == ip && !mergeMACConflicts(devices[i], record)) return i;
        }
    }
    if (!host.empty()) {
        for (int i = 0; i < n; ++i) {
            // A host name is the weakest key, so it joins nothing when both sides have IPs that
            // differ or MACs that differ.
            if (mergeIdentityConflicts(devices[i], record)) continue;
            std::vector<std::string> names{devices[i].primaryHostname};
            names.insert(names.end(), devices[i].hostnames.begin(), devices[i].hostnames.end());
            for (const auto& name : uniqueStrings(names)) {
                if (normalizedHostname(name) == host) return i;
            }
        }
    }
    return -1;
}

// ---- Building one device -----------------------------------------------------------

Device deviceFromEvidence(const EvidenceRecord& record) {
    Device d;
    d.mac = normalizeMAC(record.mac);
    d.reportedMac = normalizeMAC(record.reportedMac);
    d.oui = d.mac.empty() ? std::string() : normalizeOUI(d.mac);
    std::vector<std::string> hosts{record.hostname};
    hosts.insert(hosts.end(), record.hostnames.begin(), record.hostnames.end());
    d.hostnames = uniqueStrings(hosts);
    // The empty current name has grade 0, so the record's own hostname is taken first and
    // d.hostnames, filled just above, can then improve on it.
    d.primaryHostname = bestHostname("", record.hostname, d.hostnames);
    d.name = firstNonEmpty(d.primaryHostname, "Unknown");
    d.product = record.product;
    d.productDescription = record.productDescription;
    d.vendor = record.vendor;
    d.interfaceName = record.interfaceName;
    d.subnet = record.subnet;
    d.ip = record.ip;
    d.services = uniqueServiceRecords(record.serviceRecords);
    d.openPorts = uniqueNumbers(record.openPorts);
    d.source = record.source;
    d.sources = {record.source};
    d.confidence = normalizeConfidence(record.confidence);
    // A known MAC is enough for complete, whatever status the record itself reports;
    // mergeEvidenceIntoDevice keeps to the same rule.
    d.status = (!d.mac.empty() || record.status == kStatusComplete) ? kStatusComplete : kStatusPartial;
    d.lastSeen = record.timestamp;
    d.evidence = {SharedEvidence(record)};
    return d;
}

// Builds a new device and leaves the given one as it was. Single-valued fields such as vendor and
// ip keep the device's value and take the record's only to fill a gap, so the order in which
// records are merged matters. Lists and joined texts collect from both sides. macVendor is not set
// here: finalizeDeviceFields derives it from the final MAC.
Device mergeEvidenceIntoDevice(const Device& device, const EvidenceRecord& record) {
    std::string source = sourceMap(record.source);
    std::string mac = firstNonEmpty(device.mac, normalizeMAC(record.mac));
    Device d;
    d.mac = mac;
    d.reportedMac = firstNonEmpty(device.reportedMac, normalizeMAC(record.reportedMac));
    std::vector<std::string> hosts = device.hostnames;
    hosts.push_back(record.hostname);
    hosts.insert(hosts.end(), record.hostnames.begin(), record.hostnames.end());
    d.hostnames = uniqueStrings(hosts);
    d.primaryHostname = bestHostname(device.primaryHostname, record.hostname, d.hostnames);
    // Uses d.primaryHostname and d.hostnames, so both must be set before this line. An existing
    // name such as "Unknown" has grade 0 and gives way to them.
    d.name = firstNonEmpty(bestHostname(device.name, d.primaryHostname, d.hostnames), "Unknown");
    d.product = bestProduct(device.product, record.product);
    d.productDescription = firstNonEmpty(device.productDescription, record.productDescription);
    d.vendor = firstNonEmpty(device.vendor, record.vendor);
    d.interfaceName = joinUnique(device.interfaceName, record.interfaceName, "&");
    d.subnet = joinUnique(device.subnet, record.subnet, "&");
    d.ip = firstNonEmpty(device.ip, record.ip);
    d.oui = firstNonEmpty(device.oui, normalizeOUI(mac));
    std::vector<ServiceRecord> services = device.services;
    services.insert(services.end(), record.serviceRecords.begin(), record.serviceRecords.end());
    d.services = uniqueServiceRecords(services);
    std::vector<int> ports = device.openPorts;
    ports.insert(ports.end(), record.openPorts.begin(), record.openPorts.end());
    d.openPorts = uniqueNumbers(ports);
    d.source = joinUnique(device.source, source, "+");
    std::vector<std::string> sources = device.sources;
    sources.push_back(source);
    d.sources = uniqueStrings(sources);
    d.confidence = bestConfidence(device.confidence, record.confidence);
    // Complete is never taken back by a merge: it holds if the device had it, if the record brings
    // it, or if either has supplied a MAC.
    d.status = (device.status == kStatusComplete || record.status == kStatusComplete || !mac.empty()) ? kStatusComplete
                                                                                                      : kStatusPartial;
    d.lastSeen = laterTimestamp(device.lastSeen, record.timestamp);
    std::vector<SharedEvidence> evidence = device.evidence;
    // The new record goes last on purpose: among equal times latestEvidence puts later positions
    // first, so the newcomer leads its group.
    evidence.emplace_back(record);
    d.evidence = latestEvidence(evidence);
    return d;
}

// Returns the records newest first, at most kMaxDeviceEvidence of them. It orders pairs of time
// and index, then copies just the records that are kept.
std::vector<SharedEvidence> latestEvidence(const std::vector<SharedEvidence>& records) {
    std::vector<detail::TimedIndex> order;
    order.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) order.push_back({records[i].time(), i});
    detail::orderLatest(order);
    std::vector<SharedEvidence> out;
    out.reserve(order.size());
    for (const auto& t : order) out.push_back(records[t.index]);
    return out;
}

// ---- Finalising, sharing, ordering -------------------------------------------------

namespace detail {

void orderLatest(std::vector<TimedIndex>& order) {
    // Later entries first among equal times: by time, then by position, both descending.
    std::vector<std::pair<TimedIndex, size_t>> positioned;
    // The position has to be stored with each entry because std::sort does not keep equal elements
    // in order; with it, no two entries compare as equal.
    positioned.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) positioned.emplace_back(order[i], i);
    std::sort(positioned.begin(), positioned.end(), [](const auto& a, const auto& b) {
        return a.first.value != b.first.value ? a.first.value > b.first.value : a.second > b.second;
    });
    order.clear();
    for (size_t i = 0; i < positioned.size() && i < kMaxDeviceEvidence; ++i) order.push_back(positioned[i].first);
}

// Gives a list that is already newest first the order orderLatest would give it again. The times
// are in place, but each run of equal times is reversed, since later positions go first: times 5a,
// 5b, 3c become 5b, 5a, 3c.
void reorderLatest(std::vector<TimedIndex>& latest) {
    for (size_t start = 0; start < latest.size();) {
        size_t end = start + 1;
        while (end < latest.size() && latest[end].value == latest[start].value) ++end;
        std::reverse(latest.begin() + static_cast<std::ptrdiff_t>(start),
                     latest.begin() + static_cast<std::ptrdiff_t>(end));
        start = end;
    }
}

void pushLatest(std::vector<TimedIndex>& latest, TimedIndex entry) {
    // The new entry stands last, so it goes before every older entry of its time.
    reorderLatest(latest);
    // Matches appending the entry and calling orderLatest, without a sort. With 5a, 5b, 3c and a
    // new 5n, the reordered list is 5b, 5a, 3c; the first time not above 5 is at the front, which
    // gives 5n, 5b, 5a, 3c. The list must be newest first on entry.
    auto at = std::find_if(latest.begin(), latest.end(), [&](const TimedIndex& t) { return t.value <= entry.value; });
    latest.insert(at, entry);
    if (latest.size() > kMaxDeviceEvidence) latest.resize(kMaxDeviceEvidence);
}

// Brings the fields into their final form, in place. listsNormalised is the caller's word that
// services and openPorts hold no repeats already, which saves doing that work again. The evidence
// list is left alone; finalizeDevice orders it itself.
void finalizeDeviceFields(Device& d, bool listsNormalised) {
    std::string mac = normalizeMAC(firstJoinedValue(d.mac, "/"));
    d.mac = mac;
    // A reported MAC only tells something while it differs from the device's own.
    d.reportedMac = normalizeMAC(d.reportedMac);
    if (d.reportedMac == mac) d.reportedMac.clear();
    d.confidence = normalizeConfidence(d.confidence);
    // Has to follow normalizeConfidence, because a device with both a MAC and an IP is rated high
    // and complete whatever its records claimed.
    if (!mac.empty() && !tdl::trimView(d.ip).empty()) {
        d.confidence = kConfidenceHigh;
        d.status = kStatusComplete;
    }
    d.oui = firstNonEmpty(d.oui, normalizeOUI(mac));
    // Derived here alone, so it always names the MAC the device ends up with.
    d.macVendor = macVendor(mac);
    if (!listsNormalised) {
        d.services = uniqueServiceRecords(d.services);
        d.openPorts = uniqueNumbers(d.openPorts);
    }
    d.sources = sourceValues(d);
}

}  // namespace detail

Device finalizeDevice(const Device& device) {
    Device d = device;
    detail::finalizeDeviceFields(d, false);
    d.evidence = latestEvidence(d.evidence);
    return d;
}

// ---- Bounding one device -----------------------------------------------------------

size_t deviceRecordBytes(const Device& device) {
    // Measures by writing the whole record as JSON: exact, but costly, which is why
    // boundDeviceRecord tries an estimate first.
    tdl::JsonWriter w(1024);
    writeJson(w, device);
    return std::move(w).take().size();
}

namespace {

std::string withinBytes() { return " to keep the device within " + std::to_string(kMaxDeviceRecordBytes) + " bytes"; }

// At most max bytes, cut at a UTF-8 character boundary.
bool shorten(std::string& text, size_t max) {
    if (text.size() <= max) return false;
    // text[end] is the first byte to be cut. While it is a continuation byte (10xxxxxx) the cut
    // moves back to the start of that character: with max 128 and a two-byte character at 127 and
    // 128, end becomes 127 and the whole character goes.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return true;
}

// The texts of the device a peer can make long, for the last step of boundDeviceRecord.
constexpr size_t kShortenedTextBytes = 128;

}  // namespace

// Applies the count limits first, then reduces by size, from the least important part up: old
// evidence, TXT attributes, services, long texts. It stops once the record fits, and a diagnostic
// tells of each kind of loss. The evidence must be newest first when this is called, because
// records are dropped from the back.
void boundDeviceRecord(Device& d) {
    if (d.hostnames.size() > kMaxDeviceHostnames) {
        const size_t dropped = d.hostnames.size() - kMaxDeviceHostnames;
        std::string_view primary = tdl::trimView(d.primaryHostname);
        auto kept = d.hostnames.begin() + static_cast<std::ptrdiff_t>(kMaxDeviceHostnames);
        // Searches only the names about to be cut. If the primary name is there, it changes places
        // with the last name that stays; if not found, it is either kept already or not in the
        // list.
        auto at = std::find(kept, d.hostnames.end(), primary);
        // The name the device is shown by stays among its names.
        if (at != d.hostnames.end()) std::swap(*at, d.hostnames[kMaxDeviceHostnames - 1]);
        d.hostnames.resize(kMaxDeviceHostnames);
        d.diagnostics.push_back("hostnames: " + std::to_string(dropped) + " dropped beyond " +
                                std::to_string(kMaxDeviceHostnames) + " per device");
    }
    if (d.services.size() > kMaxDeviceServices) {
        const size_t dropped = d.services.size() - kMaxDeviceServices;
        d.services.resize(kMaxDeviceServices);
        d.diagnostics.push_back("services: " + std::to_string(dropped) + " dropped beyond " +
                                std::to_string(kMaxDeviceServices) + " per device");
    }
    // Most devices are far below the limit: their evidence texts and fields, even each
    // byte escaped as \u00XX, say so without writing the record.
    size_t estimate = 512 + 64 * d.openPorts.size();
    for (const auto& e : d.evidence) estimate += e.json().size() + 1;
    // Six bytes for each byte of text, plus 8 for quotes and separators: a 10-byte text counts as
    // 68.
    auto text = [&estimate](const std::string& s) { estimate += 6 * s.size() + 8; };
    for (const std::string* s :
         {&d.name, &d.product, &d.productDescription, &d.vendor, &d.interfaceName, &d.subnet, &d.ip, &d.mac, &d.oui,
          &d.primaryHostname, &d.source, &d.confidence, &d.status, &d.lastSeen, &d.reportedMac, &d.macVendor}) {
        text(*s);
    }
    for (const auto& h : d.hostnames) text(h);
    for (const auto& s : d.sources) text(s);
    for (const auto& s : d.diagnostics) text(s);
    for (const auto& s : d.services) {
        for (const std::string* f : {&s.name, &s.type, &s.domain, &s.hostname, &s.ip, &s.source, &s.timestamp})
            text(*f);
        for (const auto& [k, v] : s.txt) estimate += 6 * (k.size() + v.size()) + 8;
        estimate += 96;
    }
    if (estimate <= kMaxDeviceRecordBytes) return;
    size_t bytes = deviceRecordBytes(d);
    if (bytes <= kMaxDeviceRecordBytes) return;

    // The oldest evidence first: the device keeps what it says, its records are detail.
    size_t evidenceDropped = 0;
    while (bytes > kMaxDeviceRecordBytes && !d.evidence.empty()) {
        // Subtracts the record's own size and one comma instead of writing the device again for
        // each record dropped. The min keeps the unsigned count from wrapping below zero.
        bytes -= std::min(bytes, d.evidence.back().json().size() + 1);
        d.evidence.pop_back();
        ++evidenceDropped;
    }
    if (evidenceDropped > 0) {
        d.diagnostics.push_back("evidence: " + std::to_string(evidenceDropped) + " records dropped" + withinBytes());
        // Measures again, because the running figure was approximate and the new diagnostic takes
        // up space itself.
        bytes = deviceRecordBytes(d);
    }
    size_t txtDropped = 0;
    // Walks from the last service to the first, so the attributes of the earlier ones survive
    // longest. The test i-- > 0 lets the unsigned index reach 0 without wrapping.
    for (size_t i = d.services.size(); i-- > 0 && bytes > kMaxDeviceRecordBytes;) {
        if (d.services[i].txt.empty()) continue;
        txtDropped += d.services[i].txt.size();
        d.services[i].txt.clear();
        bytes = deviceRecordBytes(d);
    }
    if (txtDropped > 0) {
        d.diagnostics.push_back("txt: " + std::to_string(txtDropped) + " attributes dropped" + withinBytes());
        bytes = deviceRecordBytes(d);
    }
    size_t servicesDropped = 0;
    // Reached with bytes still too high only when there are no attributes left to drop; whole
    // services now go, again from the back.
    while (bytes > kMaxDeviceRecordBytes && !d.services.empty()) {
        d.services.pop_back();
        ++servicesDropped;
        bytes = deviceRecordBytes(d);
    }
    if (servicesDropped > 0) {
        d.diagnostics.push_back("services: " + std::to_string(servicesDropped) + " more dropped" + withinBytes());
        bytes = deviceRecordBytes(d);
    }
    if (bytes <= kMaxDeviceRecordBytes) return;
    size_t shortened = 0;
    // Addresses, MACs, status and timestamps are not in this list; a shortened one would no longer
    // be a valid value.
    for (std::string* s : {&d.name, &d.product, &d.productDescription, &d.vendor, &d.interfaceName, &d.subnet,
                           &d.primaryHostname, &d.source}) {
        shortened += shorten(*s, kShortenedTextBytes) ? 1 : 0;
    }
    for (auto& h : d.hostnames) shortened += shorten(h, kShortenedTextBytes) ? 1 : 0;
    for (auto& s : d.sources) shortened += shorten(s, kShortenedTextBytes) ? 1 : 0;
    if (shortened > 0) {
        d.diagnostics.push_back("text: " + std::to_string(shortened) + " fields shortened to " +
                                std::to_string(kShortenedTextBytes) + " bytes" + withinBytes());
    }
}

// Reduces a product text to its model number, so that variants share a description: "Speaker
// 2110ag2" gives "2110AG2" and then, without the ending, "2110A". The four digits must start at a
// word edge, so "VX2110" gives "", which means no key.
std::string productDescriptionKey(std::string_view product) {
    re2::StringPiece model;
    if (!RE2::PartialMatch(product, modelNumberPattern(), &model)) return {};
    std::string key = tdl::toUpper(std::string_view(model.data(), model.size()));
    if (key.ends_with("G2")) key.resize(key.size() - 2);
    return key;
}

// Lends the description known for one model to devices of the same model that have none. The first
// pass collects, the second fills, so a description found late in the list also reaches devices
// before it. Descriptions already present are not changed.
std::vector<Device> propagateProductDescriptions(std::vector<Device> devices) {
    // Few distinct product texts among many devices: look each one up once.
    std::unordered_map<std::string, std::string> keys;
    // Returning a reference is possible because std::unordered_map keeps its elements in place
    // when it grows, so later insertions do not invalidate it.
    auto keyOf = [&keys](const std::string& product) -> const std::string& {
        auto it = keys.find(product);
        if (it == keys.end()) it = keys.emplace(product, productDescriptionKey(product)).first;
        return it->second;
    };
    std::unordered_map<std::string, std::string> descriptions;
    for (const auto& d : devices) {
        std::string_view description = tdl::trimView(d.productDescription);
        if (description.empty() || d.product.empty()) continue;
        const std::string& key = keyOf(d.product);
        // When several devices of one model have a description, the last in the list wins. An
        // empty key is left out, or unrelated products without a model number would share one
        // text; the lookup below then finds nothing for them.
        if (!key.empty()) descriptions[key] = std::string(description);
    }
    if (descriptions.empty()) return devices;
    for (auto& d : devices) {
        if (!tdl::trimView(d.productDescription).empty() || d.product.empty()) continue;
        auto it = descriptions.find(keyOf(d.product));
        if (it != descriptions.end()) d.productDescription = it->second;
    }
    return devices;
}

// Puts IPv4 devices first by numeric address, then the others by the text of their ip, with the
// name settling ties.
void sortDevices(std::vector<Device>& devices) {
    // compareIP and deviceName once per device rather than once per comparison.
    struct SortKey {
        bool isV4;
        std::uint32_t number;
        std::string name;
    };
    std::vector<SortKey> keys;
    keys.reserve(devices.size());
    for (const auto& d : devices) keys.push_back({isIPv4(d.ip), ipToNumber(d.ip), deviceName(d)});
    // Sorts indices, not devices: the comparison reads keys and devices by index, so neither may
    // move until the sort is done. Afterwards order[i] is the old index of the device that belongs
    // at i.
    std::vector<size_t> order(devices.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const SortKey& x = keys[a];
        const SortKey& y = keys[b];
        if (x.isV4 != y.isV4) return x.isV4;
        if (x.isV4) {
            if (x.number != y.number) return x.number < y.number;
        } else if (int c = devices[a].ip.compare(devices[b].ip); c != 0) {
            return c < 0;
        }
        return x.name < y.name;
    });
    // Apply the order in place, cycle by cycle: no second list of devices.
    for (size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        size_t i = start;
        // Lifting one device out frees a slot for the rest of its cycle. With order 2, 0, 1:
        // device 0 is held, 2 moves to slot 0, 1 moves to slot 2, and the held one ends in slot 1.
        Device held = std::move(devices[start]);
        for (;;) {
            size_t from = order[i];
            // Marks the slot as done, so the outer loop skips it and does not run the same cycle
            // twice. from must be read before this line overwrites it.
            order[i] = i;
            if (from == start) {
                devices[i] = std::move(held);
                break;
            }
            devices[i] = std::move(devices[from]);
            i = from;
        }
    }
}

}  // namespace locator
