/*
 * Turns the text of a device's web page, or the headers of a refused request, into one identity
 * that can be merged with others and written out as an evidence record. parseHTTPIdentityText
 * drives the page path: error pages are dropped first, embedded JSON is searched, HTML lookups
 * fill the slots the JSON left empty, and the title and free text come last. Whether the text
 * belongs to the maker is settled before product and host name are chosen, because looser matches
 * are accepted once it does. Refusals take a separate path through the challenge parser and can
 * yield a product only. The one piece of shared mutable state is the pattern cache, which is
 * guarded by a mutex.
 */
#include "probe/http_identity.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "evidence/device_builder.hpp"
#include "evidence/records.hpp"
#include "tdl/json.hpp"
#include "tdl/strings.hpp"
#include "tdl/time.hpp"

namespace locator {

namespace {

// Used as a set by isWebPort: the position of a port in this list has no effect on the order in
// which ports are tried.
constexpr std::array<int, 11> kPreferredWebPorts = {80, 443, 8080, 8081, 8443, 8888, 9443, 10443, 7443, 5443, 4443};
constexpr size_t kMaxCandidatePorts = 8;

// Patterns built from rule texts and field names, compiled once each. The set is bounded
// by the rules and their field lists.
const RE2& cachedRegex(const std::string& pattern) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
    std::lock_guard lock(mu);
    auto& slot = cache[pattern];
    if (!slot) {
        RE2::Options options;
        options.set_log_errors(false);
        slot = std::make_unique<RE2>(pattern, options);
    }
    return *slot;
}

// Even a literal pattern costs a string copy, the lock and a map lookup on each call.
const RE2& fixedRegex(const char* pattern) { return cachedRegex(pattern); }

// Borrows the bytes without copying, so the result must not outlive s.
re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

// The first capture of re in text, if it matches.
std::optional<std::string> firstCapture(std::string_view text, const RE2& re) {
    re2::StringPiece groups[2];
    if (!re.ok() || !re.Match(piece(text), 0, text.size(), RE2::UNANCHORED, groups, 2)) return std::nullopt;
    // A group that took no part in the match has a null data pointer; it becomes an empty string,
    // which differs from the nullopt of no match.
    return std::string(groups[1].data() == nullptr ? std::string_view()
                                                   : std::string_view(groups[1].data(), groups[1].size()));
}

// Every non-overlapping match's first capture, matched against the whole text so "^"
// keeps meaning its start.
template <class F>
void forEachCapture(std::string_view text, const RE2& re, F&& f) {
    if (!re.ok()) return;
    size_t pos = 0;
    re2::StringPiece groups[2];
    while (pos <= text.size() && re.Match(piece(text), pos, text.size(), RE2::UNANCHORED, groups, 2)) {
        // The view handed to f points into text, so f may keep it as long as text lives.
        f(std::string_view(groups[1].data(), groups[1].size()));
        size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
        // A match that does not move past pos would be found again without end, so the search is
        // then pushed on by one byte.
        pos = end > pos ? end : pos + 1;
    }
}

bool matches(std::string_view text, const RE2& re) { return re.ok() && RE2::PartialMatch(piece(text), re); }

// Every run of white space as one blank, none at either end. Unicode white space counts:
// device pages write "4711&nbsp;Lobby Unit" and ideographic spaces as often as plain ones.
std::string collapseSpaces(std::string_view s) {
    std::string out;
    // Set while a run of white space is pending. The blank is written only when a further
    // character follows and something precedes it, which is what drops runs at both ends.
    bool space = false;
    for (size_t i = 0; i < s.size();) {
        // whiteSpaceAt gives the byte length of the white space at i, or 0 if there is none, so a
        // multi-byte space is skipped as a whole.
        if (size_t n = tdl::whiteSpaceAt(s, i)) {
            space = true;
            i += n;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += s[i++];
    }
    return out;
}

// A JSON number as text: every number counts as floating point; the shortest form that
// reads back, with an exponent below 1e-4 and from 1e6 on (4711, 1.234567e+06).
std::string numberText(double v) {
    if (!std::isfinite(v)) return "";
    char sci[64];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view s(sci, static_cast<size_t>(end - sci));
    int exponent = 0;
    auto e = s.find('e');
    // from_chars rejects a leading "+" but accepts "-", so only the plus is stepped over: "e+03"
    // is read as 3 and "e-04" as -4.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
    // 4711 is first written as 4.711e+03; exponent 3 lies within -4 to 5, so it is written again
    // in fixed form as "4711". 1234567 has exponent 6 and keeps the scientific form.
    if (exponent < -4 || exponent >= 6) return std::string(s);
    char fixed[400];
    auto [fend, fec] = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
    return std::string(fixed, fend);
}

// Booleans, null and containers give an empty text, which the report callback in
// structuredJSONIdentity discards.
std::string jsonText(const tdl::Json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>();
    if (v.is_number()) return numberText(v.get<double>());
    return "";
}

std::string normalizeHTTPField(std::string_view value) { return collapseSpaces(value); }
std::string normalizeJSONField(const tdl::Json& value) { return collapseSpaces(jsonText(value)); }

// Both sides are reduced to lower-case ASCII letters and digits, so "MAC-Address" in a page meets
// "mac_address" in the rules.
bool fieldMatches(std::string_view key, const std::vector<std::string>& names) {
    std::string k = normalizeHTTPFieldName(key);
    // A key made only of punctuation or non-ASCII text reduces to nothing; without this test it
    // would equal a rule name that also reduces to nothing.
    if (k.empty()) return false;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return normalizeHTTPFieldName(n) == k; });
}

struct StructuredIdentity {
    std::string mac, product, prodname, hostname;
};

// The first "{" or "[" through the last matching closer, parsed with a nesting bound.
std::optional<tdl::Json> parseEmbeddedJSON(std::string_view text) {
    size_t open = text.find_first_of("{[");
    if (open == std::string_view::npos) return std::nullopt;
    // The closer searched for depends on the first opener. In 'x={"a":1};' the slice is '{"a":1}'.
    // When other text lies between that opener and the last closer, the slice is not valid JSON
    // and the caller goes on with the HTML lookups alone.
    size_t close = text.rfind(text[open] == '{' ? '}' : ']');
    if (close == std::string_view::npos || close <= open) return std::nullopt;
    auto doc = tdl::parseJson(text.substr(open, close - open + 1));
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

bool isScalarForPair(const tdl::Json& v) { return v.is_number() || v.is_string(); }

template <class F>
void walkJSON(const tdl::Json& value, const std::string& key, F& report) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) walkJSON(member, name, report);
    } else if (value.is_array()) {
        // An array starting with two scalars is read as a name and its value: ["mac","..."]
        // reports under "mac". Further elements are ignored, and so is the key the array itself
        // was stored under.
        if (value.size() >= 2 && isScalarForPair(value[0]) && isScalarForPair(value[1])) {
            report(jsonText(value[0]), value[1]);
            return;
        }
        for (const auto& e : value) walkJSON(e, key, report);
    } else {
        report(key, value);
    }
}

StructuredIdentity structuredJSONIdentity(std::string_view text, const TeskIdentityRules& rules) {
    StructuredIdentity out;
    auto doc = parseEmbeddedJSON(text);
    if (!doc) return out;
    const auto& fields = rules.httpIdentityFields;
    // The first non-empty value reported for a slot wins, and later ones do not replace it. The
    // tests are independent, so one value can fill several slots when its key appears in more than
    // one field list.
    auto report = [&](const std::string& key, const tdl::Json& value) {
        std::string v = normalizeJSONField(value);
        if (v.empty()) return;
        if (out.mac.empty() && fieldMatches(key, fields.mac)) out.mac = v;
        if (out.product.empty() && fieldMatches(key, fields.product)) out.product = v;
        // Unlike the other three, this name is fixed in the code and does not come from the rules.
        if (out.prodname.empty() && normalizeHTTPFieldName(key) == "prodname") out.prodname = v;
        if (out.hostname.empty() && fieldMatches(key, fields.hostname)) out.hostname = v;
    };
    walkJSON(*doc, std::string(), report);
    return out;
}

// Tries the sources in a set order: script assignment, element by id, element by name. Only the
// "title" shortcut compares the normalized name; the other lookups search for the name as given,
// ignoring case.
std::string httpHTMLField(std::string_view text, std::string_view name) {
    std::string n = normalizeHTTPFieldName(name);
    if (n.empty()) return "";
    if (n == "title") return httpTitle(text);
    std::string v = httpScriptAssignment(text, name);
    if (v.empty()) v = httpElementTextByAttribute(text, name, "id");
    if (v.empty()) v = httpElementTextByAttribute(text, name, "name");
    return v;
}

// The order of names is their priority: a later name is looked up only when the earlier ones gave
// nothing.
std::string firstHTTPHTMLField(std::string_view text, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (auto v = httpHTMLField(text, name); !v.empty()) return v;
    }
    return "";
}

StructuredIdentity structuredIdentity(std::string_view text, const TeskIdentityRules& rules) {
    StructuredIdentity json = structuredJSONIdentity(text, rules);
    const auto& fields = rules.httpIdentityFields;
    // HTML values are looked for only where the JSON left a slot empty.
    StructuredIdentity out;
    out.mac = !json.mac.empty() ? json.mac : firstHTTPHTMLField(text, fields.mac);
    out.product = !json.product.empty() ? json.product : firstHTTPHTMLField(text, fields.product);
    out.prodname = !json.prodname.empty() ? json.prodname : httpHTMLField(text, "prodname");
    out.hostname = !json.hostname.empty() ? json.hostname : firstHTTPHTMLField(text, fields.hostname);
    return out;
}

bool isWebPort(int port) {
    return std::find(kPreferredWebPorts.begin(), kPreferredWebPorts.end(), port) != kPreferredWebPorts.end();
}

std::string bestMergedHostname(std::string_view current, std::string_view candidate) {
    int cq = hostnameQuality(current);
    int nq = hostnameQuality(candidate);
    auto extends = [&] {
        std::string a = normalizedHostname(current), b = normalizedHostname(candidate);
        return b.size() > a.size() && b.starts_with(a);
    };
    // An unrated current name (quality 0) gives way to whatever the candidate is. Otherwise the
    // candidate needs a non-zero quality and must either rate higher while the current one rates
    // at most 2, or rate the same and have a normalized form that continues the current one, as
    // "lobby-unit" continues "lobby".
    if (cq == 0 || (nq != 0 && ((nq > cq && cq <= 2) || (nq == cq && extends())))) return tdl::trim(candidate);
    return tdl::trim(current);
}

void appendUTF8(std::string& out, std::uint32_t cp) {
    // NUL, surrogates and values beyond the Unicode range become U+FFFD, so the bytes appended are
    // valid UTF-8 for whatever number a page writes.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00A0 gives C2 A0: 0xA0 >> 6 is 2, and the low six bits are 0x20.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC, from the bit groups 0x2, 0x02 and 0x2C.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Names are case-sensitive, since "Agrave" and "agrave" are different letters. The keys are views
// of string literals, so they stay valid and a lookup needs no copy.
const std::unordered_map<std::string_view, std::uint32_t>& namedReferences() {
    static const std::unordered_map<std::string_view, std::uint32_t> table = {
        {"amp", '&'},       {"lt", '<'},       {"gt", '>'},       {"quot", '"'},      {"apos", '\''},
        {"nbsp", 0xA0},     {"iexcl", 0xA1},   {"cent", 0xA2},    {"pound", 0xA3},    {"curren", 0xA4},
        {"yen", 0xA5},      {"brvbar", 0xA6},  {"sect", 0xA7},    {"uml", 0xA8},      {"copy", 0xA9},
        {"ordf", 0xAA},     {"laquo", 0xAB},   {"not", 0xAC},     {"shy", 0xAD},      {"reg", 0xAE},
        {"macr", 0xAF},     {"deg", 0xB0},     {"plusmn", 0xB1},  {"sup2", 0xB2},     {"sup3", 0xB3},
        {"acute", 0xB4},    {"micro", 0xB5},   {"para", 0xB6},    {"middot", 0xB7},   {"cedil", 0xB8},
        {"sup1", 0xB9},     {"ordm", 0xBA},    {"raquo", 0xBB},   {"frac14", 0xBC},   {"frac12", 0xBD},
        {"frac34", 0xBE},   {"iquest", 0xBF},  {"Agrave", 0xC0},  {"Aacute", 0xC1},   {"Acirc", 0xC2},
        {"Atilde", 0xC3},   {"Auml", 0xC4},    {"Aring", 0xC5},   {"AElig", 0xC6},    {"Ccedil", 0xC7},
        {"Egrave", 0xC8},   {"Eacute", 0xC9},  {"Ecirc", 0xCA},   {"Euml", 0xCB},     {"Igrave", 0xCC},
        {"Iacute", 0xCD},   {"Icirc", 0xCE},   {"Iuml", 0xCF},    {"ETH", 0xD0},      {"Ntilde", 0xD1},
        {"Ograve", 0xD2},   {"Oacute", 0xD3},  {"Ocirc", 0xD4},   {"Otilde", 0xD5},   {"Ouml", 0xD6},
        {"times", 0xD7},    {"Oslash", 0xD8},  {"Ugrave", 0xD9},  {"Uacute", 0xDA},   {"Ucirc", 0xDB},
        {"Uuml", 0xDC},     {"Yacute", 0xDD},  {"THORN", 0xDE},   {"szlig", 0xDF},    {"agrave", 0xE0},
        {"aacute", 0xE1},   {"acirc", 0xE2},   {"atilde", 0xE3},  {"auml", 0xE4},     {"aring", 0xE5},
        {"aelig", 0xE6},    {"ccedil", 0xE7},  {"egrave", 0xE8},  {"eacute", 0xE9},   {"ecirc", 0xEA},
        {"euml", 0xEB},     {"igrave", 0xEC},  {"iacute", 0xED},  {"icirc", 0xEE},    {"iuml", 0xEF},
        {"eth", 0xF0},      {"ntilde", 0xF1},  {"ograve", 0xF2},  {"oacute", 0xF3},   {"ocirc", 0xF4},
        {"otilde", 0xF5},   {"ouml", 0xF6},    {"divide", 0xF7},  {"oslash", 0xF8},   {"ugrave", 0xF9},
        {"uacute", 0xFA},   {"ucirc", 0xFB},   {"uuml", 0xFC},    {"yacute", 0xFD},   {"thorn", 0xFE},
        {"yuml", 0xFF},     {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018},  {"rsquo", 0x2019},
        {"sbquo", 0x201A},  {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bdquo", 0x201E},  {"bull", 0x2022},
        {"hellip", 0x2026}, {"prime", 0x2032}, {"euro", 0x20AC},  {"trade", 0x2122},  {"larr", 0x2190},
        {"rarr", 0x2192},   {"ensp", 0x2002},  {"emsp", 0x2003},  {"thinsp", 0x2009}, {"zwnj", 0x200C},
        {"zwj", 0x200D},    {"lrm", 0x200E},   {"rlm", 0x200F},   {"dagger", 0x2020}, {"permil", 0x2030},
    };
    return table;
}

}  // namespace

std::vector<int> identityCandidatePorts(const std::vector<int>& ports) {
    std::vector<int> unique;
    for (int p : ports) {
        // Numbers outside 1 to 65535 and repeats are dropped here, before the cut to
        // kMaxCandidatePorts, so they cannot take the place of a usable port.
        if (p < 1 || p > 65535 || std::find(unique.begin(), unique.end(), p) != unique.end()) continue;
        unique.push_back(p);
    }
    // Web ports first, then the others, each group in the order the ports were found.
    std::stable_partition(unique.begin(), unique.end(), isWebPort);
    // The cut comes after the partition so that web ports survive it first: {9100, 443, 80, 443}
    // becomes {443, 80, 9100}, and in a longer list the non-web ports at the end are lost.
    if (unique.size() > kMaxCandidatePorts) unique.resize(kMaxCandidatePorts);
    return unique;
}

std::vector<std::string> protocolCandidatesForPort(int port) {
    if (port == 80 || port == 8080 || port == 8081 || port == 8888) return {"http", "https"};
    return {"https", "http"};
}

// Drops every byte that is not an ASCII letter or digit, whatever the locale: "Host-Name" and
// "host_name" both become "hostname". The result can be empty, and callers test for that.
std::string normalizeHTTPFieldName(std::string_view name) {
    std::string out;
    for (char c : name) {
        char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) out += l;
    }
    return out;
}

// False for an empty product and for the generic one, compared without regard to case or
// surrounding blanks.
bool isSpecificHTTPProduct(std::string_view product) {
    std::string t = tdl::trim(product);
    return !t.empty() && tdl::toLower(t) != tdl::toLower(kGenericTeskProduct);
}

// Makes a single pass and does not read its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string htmlUnescape(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        size_t j = i + 1;
        if (j < text.size() && text[j] == '#') {
            ++j;
            bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
            if (hex) ++j;
            size_t digits = j;
            std::uint64_t cp = 0;
            while (j < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[j]))
                                           : std::isdigit(static_cast<unsigned char>(text[j])))) {
                // Once the value has passed the Unicode range it stops growing, which rules out
                // overflow on a long run of digits. The remaining digits are still consumed, so
                // they do not end up in the output.
                if (cp <= 0x10FFFF)
                    cp = cp * (hex ? 16 : 10) +
                         static_cast<std::uint64_t>(
                             std::isdigit(static_cast<unsigned char>(text[j]))
                                 ? text[j] - '0'
                                 : (std::tolower(static_cast<unsigned char>(text[j])) - 'a' + 10));
                ++j;
            }
            if (j == digits) {  // "&#" without digits stays as it is
                out += text[i++];
                continue;
            }
            // The semicolon is optional after a numeric reference, while a named one is recognized
            // only with it.
            if (j < text.size() && text[j] == ';') ++j;
            appendUTF8(out, cp > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(cp));
            i = j;
            continue;
        }
        size_t end = j;
        while (end < text.size() && end - j < 32 && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
        // The name scan stops after 32 characters, so a longer run is not followed by ";" at this
        // point unless it is exactly that long, and it stays literal.
        if (end < text.size() && text[end] == ';') {
            auto it = namedReferences().find(text.substr(j, end - j));
            if (it != namedReferences().end()) {
                appendUTF8(out, it->second);
                i = end + 1;
                continue;
            }
        }
        // For an unknown name only the "&" is copied here; the characters after it go through the
        // loop as ordinary text.
        out += text[i++];
    }
    return out;
}

std::string stripHTMLTags(std::string_view text) {
    std::string out(text);
    // A tag becomes a blank and not nothing, so that "4711<br>Lobby" does not run together into
    // one word.
    RE2::GlobalReplace(&out, fixedRegex("<[^>]+>"), " ");
    return out;
}

// The whole title must be an error phrase, with or without a status code: "404 Not Found" counts,
// "Not found - Lobby" does not. A page without a title is not taken for an error page.
bool isHTTPErrorPage(std::string_view text) {
    std::string title = tdl::trim(httpTitle(text));
    if (title.empty()) return false;
    return matches(title, fixedRegex("(?i)^(?:[45]\\d\\d\\s+)?(?:not found|bad request|unauthorized|forbidden|"
                                     "method not allowed|request timeout|internal server error|bad gateway|"
                                     "service unavailable|gateway timeout)$"));
}

std::vector<std::string> macCandidates(std::string_view text) {
    std::vector<std::string> found;
    auto add = [&](std::string_view capture) {
        std::string mac = normalizeMAC(capture);
        if (!mac.empty()) found.push_back(std::move(mac));
    };
    // The guards on both sides keep a MAC from being cut out of a longer run of hex digits.
    // Addresses with separators are collected before bare ones wherever they stand in the text,
    // and parseHTTPIdentityText relies on this order when it takes the first candidate.
    forEachCapture(text, fixedRegex("(?i)(?:^|[^0-9a-f])((?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2})(?:[^0-9a-f]|$)"), add);
    forEachCapture(text, fixedRegex("(?i)(?:^|[^0-9a-f])([0-9a-f]{12})(?:[^0-9a-f]|$)"), add);
    return uniqueStrings(found);
}

std::string httpTitle(std::string_view text) {
    auto title = firstCapture(text, fixedRegex("(?is)<title[^>]*>([^<]+)</title>"));
    // References are resolved before the spaces are collapsed, so an "&nbsp;" in the title is
    // folded like any other blank.
    return title ? normalizeHTTPField(htmlUnescape(*title)) : "";
}

std::string httpScriptAssignment(std::string_view text, std::string_view name) {
    std::vector<std::string_view> blocks;
    forEachCapture(text, fixedRegex("(?is)<script\\b[^>]*>(.*?)</script>"),
                   [&](std::string_view b) { blocks.push_back(b); });
    // Text with neither a script element nor an "<html" tag is searched as a whole, as a bare
    // script file would need.
    if (blocks.empty() && tdl::toLower(text).find("<html") == std::string::npos) blocks.push_back(text);
    // Quoted so that punctuation in a field name is matched literally and not read as pattern
    // syntax.
    const std::string literal = RE2::QuoteMeta(piece(name));
    const RE2& keyed = cachedRegex("(?i)\\[\\s*[\"']" + literal + "[\"']\\s*\\]\\s*=\\s*[\"']([^\"']+)[\"']");
    // A quote must follow the single "=", so a comparison such as hostname == "x" is not taken for
    // an assignment.
    const RE2& plain = cachedRegex("(?i)\\b" + literal + "\\b\\s*=\\s*[\"']([^\"']+)[\"']");
    for (auto block : blocks) {
        // Block order outranks form: both forms are tried in one script before the next is looked
        // at, the bracketed form first.
        for (const RE2* re : {&keyed, &plain}) {
            if (auto v = firstCapture(block, *re)) return normalizeHTTPField(htmlUnescape(*v));
        }
    }
    return "";
}

std::string httpElementTextByAttribute(std::string_view text, std::string_view name, std::string_view attribute) {
    // The capture ends at the first closing tag of whatever name, so for an element with nested
    // markup the text stops at the end of the first inner element.
    const RE2& re = cachedRegex("(?is)<[^>]+\\b" + RE2::QuoteMeta(piece(attribute)) + "\\s*=\\s*[\"']" +
                                RE2::QuoteMeta(piece(name)) + "[\"'][^>]*>(.*?)</[^>]+>");
    auto v = firstCapture(text, re);
    // Unescaping comes first, so markup written as "&lt;b&gt;" is removed as well.
    return v ? normalizeHTTPField(stripHTMLTags(htmlUnescape(*v))) : "";
}

std::string normalizeHTTPProduct(std::string_view value, bool identified) {
    std::string t = stripHTMLTags(htmlUnescape(value));
    // A model is a digit followed by at least two letters, digits or hyphens, returned in upper
    // case: "Tesk 4711e" gives "4711E", while "Tesk 47" falls through to the generic product.
    if (auto m = firstCapture(t, fixedRegex("(?i)\\bTesk\\s+([0-9][0-9A-Za-z-]{2,})\\b"))) return tdl::toUpper(*m);
    bool teskWord = matches(t, fixedRegex("(?i)\\bTesk\\b"));
    if (auto m = firstCapture(t, fixedRegex("\\b([0-9][0-9A-Za-z-]{2,})\\b"))) {
        // A number without the maker's name directly before it needs support: the device is
        // already identified, the name occurs elsewhere in the value, or the value is nothing but
        // the number. "Model 4711" on an unidentified page therefore gives an empty product.
        if (identified || teskWord || tdl::trim(t) == *m) return tdl::toUpper(*m);
    }
    if (teskWord) return kGenericTeskProduct;
    return "";
}

// Stricter than normalizeHTTPProduct because it sees whole pages, where a loose number can be
// anything. Only a number right after the maker's name is a model; the name alone gives the
// generic product.
std::string httpProduct(std::string_view text) {
    if (auto m = firstCapture(text, fixedRegex("(?i)\\bTesk\\s+([0-9][0-9A-Za-z-]{2,})\\b"))) return tdl::toUpper(*m);
    if (matches(text, fixedRegex("(?i)\\bTesk\\b"))) return kGenericTeskProduct;
    return "";
}

std::string productDescriptionFromProdname(std::string_view value) {
    std::string v = normalizeHTTPField(stripHTMLTags(htmlUnescape(value)));
    re2::StringPiece groups[1];
    // The model must be followed by white space, a dash or a colon: "Tesk 4711 Lobby Unit" and
    // "4711: Lobby Unit" both leave "Lobby Unit", while a bare "4711" has no description.
    const RE2& lead = fixedRegex("(?i)^(?:tesk\\s+)?[0-9][0-9a-z-]*(?:\\s+|\\s*[-\u2013\u2014:]\\s*)");
    if (!lead.Match(piece(v), 0, v.size(), RE2::ANCHOR_START, groups, 1)) return "";
    return tdl::trim(std::string_view(v).substr(groups[0].size()));
}

std::string fallbackHTTPHostname(std::string_view text, bool identified) {
    std::string title = tdl::trim(httpTitle(text));
    if (title.empty() || isIPAddressText(title)) return "";
    if (matches(title, fixedRegex("(?i)^(pwd|login|log[ -]?in|sign[ -]?in|admin|home|index|status|dashboard)$"))) {
        return "";
    }
    // A title is taken as a host name only with some sign of being one. "Lobby" alone is refused,
    // "lobby-1" and "Lobby Unit" pass, and a title with the maker's name passes only on an
    // identified device.
    bool use = tdl::toLower(title).find("local") != std::string::npos || matches(title, fixedRegex("[-_.]")) ||
               matches(title, fixedRegex("\\d")) || (title.find(' ') != std::string::npos && title.size() > 4) ||
               (identified && matches(title, fixedRegex("(?i)\\btesk\\b")));
    return use ? title : "";
}

std::optional<HTTPIdentity> parseHTTPIdentityText(std::string_view text, const TeskIdentityRules& rules) {
    if (isHTTPErrorPage(text)) return std::nullopt;
    StructuredIdentity structured = structuredIdentity(text, rules);
    std::vector<std::string> ouis;
    for (const auto& p : rules.ouiPrefixes) {
        // Prefixes that normalize to nothing are left out, so they cannot equal the empty prefix
        // of some candidate.
        if (auto o = normalizeOUI(p); !o.empty()) ouis.push_back(std::move(o));
    }
    std::vector<std::string> candidates;
    // The MAC from a named field goes in front of those found in free text, which makes it the
    // preferred one in both choices below.
    if (auto m = normalizeMAC(structured.mac); !m.empty()) candidates.push_back(std::move(m));
    for (auto& m : macCandidates(text)) candidates.push_back(std::move(m));
    candidates = uniqueStrings(candidates);

    std::string makerMAC;
    for (const auto& c : candidates) {
        // The first candidate with a maker prefix wins, even when other addresses come before it.
        if (std::find(ouis.begin(), ouis.end(), normalizeOUI(c)) != ouis.end()) {
            makerMAC = c;
            break;
        }
    }
    const bool textMatches = textMatchesTeskIdentity(text, rules);
    const bool identified = !makerMAC.empty() || textMatches;

    HTTPIdentity id;
    if (!makerMAC.empty()) {
        id.mac = makerMAC;
    } else if (textMatches && !candidates.empty()) {
        // An address with a foreign prefix is accepted only when the text itself matches the
        // maker's rules; otherwise it may belong to another device mentioned on the page.
        id.mac = candidates.front();
    }
    id.product = normalizeHTTPProduct(structured.product, identified);
    if (id.product.empty()) id.product = httpProduct(text);
    // An identified device has at least the generic product, so the test for an empty identity
    // further down cannot reject it.
    if (id.product.empty() && identified) id.product = kGenericTeskProduct;
    id.productDescription = productDescriptionFromProdname(structured.prodname);
    if (id.productDescription.empty()) id.productDescription = productDescriptionFromProdname(structured.product);
    if (id.productDescription.empty()) id.productDescription = productDescriptionFromProdname(httpTitle(text));
    id.hostname = !structured.hostname.empty() ? structured.hostname : fallbackHTTPHostname(text, identified);
    // A host name or description alone is not an identity, since nearly any page has a title.
    if (id.mac.empty() && id.product.empty()) return std::nullopt;
    id.confidence = id.mac.empty() ? kConfidenceMedium : kConfidenceHigh;
    return id;
}

namespace {

bool isTokenChar(char c) {
    // "/" is not a token character in HTTP but does occur in token68 data; with it here, "ab/cd=="
    // is read as one run up to its padding.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~/").find(c) != std::string_view::npos;
}

// A cursor over one header value.
struct HeaderCursor {
    // A view of the caller's header value, which must outlive the cursor and the tokens it
    // returns.
    std::string_view s;
    size_t i = 0;
    bool atEnd() const { return i >= s.size(); }
    char peek() const { return atEnd() ? '\0' : s[i]; }
    void skipBlanks() {
        while (!atEnd() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    std::string_view token() {
        size_t start = i;
        while (!atEnd() && isTokenChar(s[i])) ++i;
        return s.substr(start, i - start);
    }
    // A quoted string (unterminated: to the end) or a token.
    std::string value() {
        if (peek() != '"') return std::string(token());
        std::string out;
        for (++i; !atEnd() && s[i] != '"'; ++i) {
            // The backslash is dropped and the next character taken as it is, so an escaped quote
            // does not end the string. A backslash at the very end is kept.
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            out += s[i];
        }
        if (!atEnd()) ++i;
        return out;
    }
    // Past the next comma outside a quoted string: the rest of a malformed element.
    void skipElement() {
        // Stops on the comma itself, which the main loop of parseHTTPChallenges then steps over.
        // Quoted strings are consumed whole, so a comma inside one does not end the element.
        while (!atEnd() && s[i] != ',') {
            if (s[i] == '"') {
                (void)value();
            } else {
                ++i;
            }
        }
    }
};

}  // namespace

std::vector<HTTPChallenge> parseHTTPChallenges(std::string_view value) {
    // Elements are separated by commas; an element is either "scheme [token68 | param]"
    // or a further "name=value" parameter of the challenge before it.
    std::vector<HTTPChallenge> out;
    HeaderCursor c{value};
    while (true) {
        while (!c.atEnd() && (c.peek() == ',' || c.peek() == ' ' || c.peek() == '\t')) ++c.i;
        if (c.atEnd()) break;
        std::string_view name = c.token();
        if (name.empty()) {
            // The current character is not a comma here, so this moves forward and the loop cannot
            // stall.
            c.skipElement();
            continue;
        }
        c.skipBlanks();
        auto param = [&](std::string_view key) {
            // c is at "=": a parameter, unless only more "=" follow (the padding of token68).
            size_t at = c.i;
            ++c.i;
            c.skipBlanks();
            // "Negotiate abc==" arrives here with a second "=" after the first: the cursor goes
            // back and the element is skipped as credentials. An "=" with nothing after it is
            // treated the same way.
            if (c.atEnd() || c.peek() == ',' || c.peek() == '=') {
                c.i = at;
                c.skipElement();
                return;
            }
            std::string v = c.value();
            // Belongs to the latest challenge, and the first non-empty realm is kept. A parameter
            // that comes before any scheme has no challenge to go to and is dropped.
            if (!out.empty() && tdl::toLower(key) == "realm" && out.back().realm.empty())
                out.back().realm = std::move(v);
            c.skipElement();
        };
        // In 'Basic realm="Lobby, 2", charset="UTF-8"' the second element starts with a name and
        // "=", so it adds to the Basic challenge and does not open a new one.
        if (c.peek() == '=') {
            param(name);
            continue;
        }
        out.push_back({std::string(name), ""});
        if (c.atEnd() || c.peek() == ',') continue;
        std::string_view first = c.token();
        c.skipBlanks();
        if (!first.empty() && c.peek() == '=') {
            param(first);
        } else {
            c.skipElement();  // token68 credentials, or garbage
        }
    }
    return out;
}

std::optional<HTTPIdentity> httpRefusalIdentity(const std::vector<std::string>& authenticate,
                                                const std::vector<std::string>& server,
                                                const TeskIdentityRules& rules) {
    std::vector<std::string> texts;
    for (const auto& v : authenticate) {
        for (auto& challenge : parseHTTPChallenges(v)) texts.push_back(std::move(challenge.realm));
    }
    // Header values are judged one by one and not joined, so words from two headers cannot combine
    // into a match.
    texts.insert(texts.end(), server.begin(), server.end());
    std::string product;
    for (const auto& raw : texts) {
        std::string text = collapseSpaces(raw);
        if (!textMatchesTeskIdentity(text, rules)) continue;
        std::string found = httpProduct(text);  // free text: only "Tesk <model>" names a model
        // The rules can accept a text in which httpProduct finds nothing; it then counts as the
        // generic product, and bestProduct decides between that and what earlier texts gave.
        product = bestProduct(product, found.empty() ? kGenericTeskProduct : found);
    }
    if (product.empty()) return std::nullopt;
    HTTPIdentity id;
    id.product = std::move(product);
    id.confidence = kConfidenceMedium;
    return id;
}

EvidenceRecord httpIdentityEvidence(const std::string& ip, std::vector<int> openPorts, const HTTPIdentity& identity,
                                    std::string_view wireMAC) {
    EvidenceRecord r;
    r.source = kSourceHttpIdentity;
    r.ip = ip;
    // The page describes the interface it was fetched from: a device printing its base
    // MAC stays one device with the MAC the network knows, the printed one kept beside.
    std::string wire = normalizeMAC(wireMAC);
    // A wire MAC that is absent or does not normalize leaves the page's MAC as the record's own,
    // with no reported MAC beside it.
    if (wire.empty()) {
        r.mac = identity.mac;
    } else {
        r.mac = wire;
        if (std::string page = normalizeMAC(identity.mac); !page.empty() && page != wire) r.reportedMac = page;
    }
    r.hostname = identity.hostname;
    // Set only for a non-empty name, so the list does not hold an empty entry.
    if (!identity.hostname.empty()) r.hostnames = {identity.hostname};
    r.openPorts = std::move(openPorts);
    r.confidence = identity.confidence;
    r.timestamp = tdl::nowRFC3339();
    r.product = identity.product;
    r.productDescription = identity.productDescription;
    r.status = r.mac.empty() ? kStatusPartial : kStatusComplete;
    return r;
}

// The order of the arguments matters: MAC and description come from a when it has them, and b only
// fills gaps. Product and host name are chosen by quality instead, and high confidence on either
// side carries over to the result.
std::optional<HTTPIdentity> mergeHTTPIdentity(const std::optional<HTTPIdentity>& a,
                                              const std::optional<HTTPIdentity>& b) {
    if (!a) return b;
    if (!b) return a;
    HTTPIdentity m;
    m.mac = firstNonEmpty(a->mac, b->mac);
    m.product = bestProduct(a->product, b->product);
    m.productDescription = firstNonEmpty(a->productDescription, b->productDescription);
    m.hostname = bestMergedHostname(a->hostname, b->hostname);
    m.confidence =
        (a->confidence == kConfidenceHigh || b->confidence == kConfidenceHigh) ? kConfidenceHigh : kConfidenceMedium;
    return m;
}

}  // namespace locator
