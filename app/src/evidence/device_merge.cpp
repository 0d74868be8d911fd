// mergeEvidenceRecords: the record-by-record fold of device_builder.cpp, made near-linear.
//
// The plain rules scan the device list up to three times per record. Here every rule has
// an index from its key to the positions of the devices filed under it, and "the first
// device that matches" is the smallest valid position under one or two keys:
//
//   MAC            deviceMACKey                           rule 1
//   IP, IPNoMAC    the device IP as stored                rule 2
//   Name, NameNoMAC          each normalised name         rule 3, record IP blank
//   NameBlankIP(+NoMAC)      names of blank-IP devices    rule 3, record IP given
//   NameRawIP(+NoMAC)        (untrimmed IP, name)         rule 3, record IP untrimmed
//
// Why these suffice:
// - A record with a MAC reaches rules 2 and 3 only when no device carries that MAC, so
//   the devices whose MAC does not conflict with it are exactly those without one.
// - Rule 3 with a record IP takes devices whose IP is blank or equal to it. A device
//   whose IP equals a trimmed record IP would have been taken by rule 2 already (its
//   MAC condition is the same), so only blank-IP devices remain, plus, for an untrimmed
//   record IP, devices still holding that same untrimmed text.
//
// Devices change keys as they merge (a MAC or an IP appears or gets trimmed, names are
// added). New keys are filed at once; entries a device has left are dropped lazily when
// they come to the top of their heap and fail the check against the device's keys.
//
// Each device also keeps what the plain rules recompute on every merge: the grades of
// its host names, its service keys, its services as references into the input with a
// hash of their identifying fields, and its evidence as (time, record position) pairs;
// services and evidence are copied out once at the end.
#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "evidence/device_builder.hpp"
#include "evidence/device_merge_internal.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {

using detail::TimedIndex;

constexpr int kNone = std::numeric_limits<int>::max();

enum class Kind : size_t {
    MAC,
    IP,
    IPNoMAC,
    Name,
    NameNoMAC,
    NameBlankIP,
    NameBlankIPNoMAC,
    NameRawIP,
    NameRawIPNoMAC,
    Count
};

// The keys a device is filed under.
struct IndexKeys {
    std::string mac;  // deviceMACKey
    std::string ip;   // as stored
    bool ipBlank = true;
    bool ipTrimmed = true;
    std::vector<std::string> names;  // normalised, non-empty, unique
    bool operator==(const IndexKeys&) const = default;
};

// Length-prefixed so that no IP text and name can run into each other.
std::string rawIPKey(std::string_view ip, std::string_view name) {
    std::string key = std::to_string(ip.size());
    key += ':';
    key.append(ip).append(name);
    return key;
}

// A min-heap of device positions with its smallest entry held apart: most keys name one
// device, and those then need no list of their own.
class Positions {
public:
    [[nodiscard]] bool empty() const { return top_ < 0; }
    [[nodiscard]] int front() const { return top_; }
    void push(int pos) {
        if (top_ < 0) {
            top_ = pos;
            return;
        }
        if (pos < top_) std::swap(pos, top_);
        rest_.push_back(pos);
        std::push_heap(rest_.begin(), rest_.end(), std::greater<>());
    }
    void pop() {
        if (rest_.empty()) {
            top_ = -1;
            return;
        }
        top_ = rest_.front();
        std::pop_heap(rest_.begin(), rest_.end(), std::greater<>());
        rest_.pop_back();
    }

private:
    int top_ = -1;
    std::vector<int> rest_;
};

// Key -> device positions. Open addressing: a lookup reads one slot, where the hash, the
// key and the first position sit together, rather than a bucket, then a node, then the
// key; with thousands of devices these indexes outgrow the caches.
class PositionIndex {
public:
    Positions* find(std::string_view key) {
        if (size_ == 0) return nullptr;
        size_t hash = hashOf(key);
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (!slot.used) return nullptr;
            if (slot.hash == hash && slot.key == key) return &slot.positions;
        }
    }

    // The positions under key, none if the key is new. Valid until the next call.
    Positions& at(std::string_view key) {
        if ((size_ + 1) * 10 > slots_.size() * 7) grow();
        size_t hash = hashOf(key);
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (!slot.used) {
                slot.used = true;
                slot.hash = hash;
                slot.key = key;
                ++size_;
                return slot.positions;
            }
            if (slot.hash == hash && slot.key == key) return slot.positions;
        }
    }

private:
    struct Slot {
        size_t hash = 0;
        bool used = false;
        std::string key;
        Positions positions;
    };

    static size_t hashOf(std::string_view key) { return std::hash<std::string_view>()(key); }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_ = std::vector<Slot>(std::max<size_t>(16, old.size() * 2));
        mask_ = slots_.size() - 1;
        for (Slot& from : old) {
            if (!from.used) continue;
            size_t i = from.hash & mask_;
            while (slots_[i].used) i = (i + 1) & mask_;
            slots_[i] = std::move(from);
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
};

constexpr size_t kHostPositionsFrom = 8;
// Room a device's growing lists start with: about what a device gathers in a find.
constexpr size_t kTypicalListSize = 4;
constexpr size_t kServiceKeysFrom = 16;

bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// tdl::trimView, without the call for the usual text that needs no trimming.
std::string_view trimmed(std::string_view s) {
    if (s.empty() || (!isBlankChar(s.front()) && !isBlankChar(s.back()))) return s;
    return tdl::trimView(s);
}

// current = firstNonEmpty(current, fallback()), building nothing when the current text
// already stands (non-blank and trimmed, so firstNonEmpty would keep it as it is).
template <class Fallback>
void keepOrFill(std::string& current, Fallback&& fallback) {
    std::string_view own = trimmed(current);
    if (!own.empty()) {
        if (own.size() != current.size()) current = std::string(own);
        return;
    }
    auto&& other = fallback();
    std::string_view theirs = trimmed(other);
    if (theirs.empty()) {
        current.clear();
    } else {
        current.assign(theirs.data(), theirs.size());
    }
}

// Calls f with each trimmed, non-empty part of a joined text (the parts splitJoined
// would give, before de-duplication).
template <class F>
void forEachJoinedPart(std::string_view value, std::string_view separator, F&& f) {
    if (trimmed(value).empty()) return;
    size_t start = 0;
    for (;;) {
        size_t pos = value.find(separator, start);
        std::string_view part =
            trimmed(value.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (!part.empty()) f(part);
        if (pos == std::string_view::npos) return;
        start = pos + separator.size();
    }
}

// Whether a text in joinUnique's form ("a & b & c") has the part: an occurrence bounded
// by the ends or by " <sep> " on both sides (parts hold no separator).
bool hasCanonicalPart(std::string_view joined, std::string_view separator, std::string_view part) {
    const size_t glue = separator.size() + 2;
    auto gluedAt = [&](size_t at) {
        return joined.size() >= at + glue && joined[at] == ' ' &&
               joined.substr(at + 1, separator.size()) == separator && joined[at + glue - 1] == ' ';
    };
    for (size_t at = joined.find(part); at != std::string_view::npos; at = joined.find(part, at + 1)) {
        size_t end = at + part.size();
        bool left = at == 0 || (at >= glue && gluedAt(at - glue));
        bool right = end == joined.size() || gluedAt(end);
        if (left && right) return true;
    }
    return false;
}

// A joined field that is already in joinUnique's form (parts trimmed, unique, joined with
// " <sep> ") stays as it is when the incoming text adds no new part; that is the rule on
// almost every merge, and it needs no allocation.
struct JoinedField {
    bool canonical = false;
    // The last incoming text merged; it points into the evidence list, which outlives
    // the fold. Parts are never removed, so the same text again adds nothing.
    std::string_view lastMerged;

    // Whether text is already what joinUnique would make of it. Checked exactly only for
    // the plain single-part form; anything else is brought into form on the next merge.
    void start(std::string_view text, std::string_view separator) {
        canonical = text.find(separator) == std::string_view::npos && trimmed(text).size() == text.size();
    }

    // separator is one character, so appended parts cannot form a new separator.
    void merge(std::string& current, std::string_view incoming, std::string_view separator) {
        if (canonical && (incoming == lastMerged || incoming == current)) return;
        lastMerged = incoming;
        if (!canonical) {
            current = joinUnique(current, incoming, separator);
            canonical = true;
            return;
        }
        // joinUnique keeps the current parts and appends the incoming ones it lacks.
        forEachJoinedPart(incoming, separator, [&](std::string_view part) {
            if (hasCanonicalPart(current, separator, part)) return;
            if (!current.empty()) current.append(" ").append(separator).append(" ");
            current.append(part);
        });
    }
};

// A service record of the input: the devices' lists are copied out at the end, each in
// one piece, rather than grown record by record all over the heap.
struct ServiceRef {
    const ServiceRecord* service = nullptr;  // in the input, which outlives the fold
    size_t hash = 0;                         // of the fields that make two records one
};

struct Work {
    Device device;  // evidence, lastSeen and services are kept below until the end
    std::vector<ServiceRef> services;
    std::vector<int> hostQuality;  // grade of each device.hostnames entry
    // Lookups made only once a list grows long: few devices get there.
    std::unique_ptr<std::unordered_map<std::string, size_t>> hostPositions;  // name -> position
    std::unique_ptr<std::unordered_set<std::string>> serviceKeys;
    int primaryQuality = 0;
    int nameQuality = 0;
    size_t servicesWithBar = 0;        // services with a "|" in a key field
    std::vector<TimedIndex> evidence;  // index: record position in the input
    size_t lastSeen = 0;               // record whose timestamp is the device's lastSeen
    bool lastSeenEmpty = true;
    JoinedField interfaceName, subnet, source;
    bool sourcesUnique = false;
    std::string filedMAC;  // device.mac when the keys were last computed
    IndexKeys keys;
};

// The records are read in order, but each spans several cache lines and lies apart from
// the next, so the hardware does not fetch them ahead by itself.
void prefetchLines(const void* at, size_t size) {
    const char* p = static_cast<const char*>(at);
    for (size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(p + offset, 0, 1);
}

// The devices being built, in order of creation and in blocks: stable addresses, and
// neighbours side by side where a deque of elements this large would allocate each alone.
class WorkList {
public:
    [[nodiscard]] size_t size() const { return size_; }
    Work& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
    void push_back(Work w) {
        if (size_ % kBlock == 0) blocks_.emplace_back().reserve(kBlock);
        blocks_.back().push_back(std::move(w));
        ++size_;
    }

private:
    static constexpr size_t kBlock = 128;
    std::vector<std::vector<Work>> blocks_;
    size_t size_ = 0;
};

// The builder's input: the records, and the handle a device keeps of one of them.
struct PlainRecords {
    const std::vector<EvidenceRecord>& list;
    [[nodiscard]] size_t size() const { return list.size(); }
    [[nodiscard]] const EvidenceRecord& operator[](size_t i) const { return list[i]; }
    [[nodiscard]] std::int64_t time(size_t i) const { return timestampValue(list[i].timestamp); }
    [[nodiscard]] SharedEvidence keep(size_t i) const { return SharedEvidence(list[i]); }
    void prefetch(size_t i) const { prefetchLines(&list[i], sizeof(EvidenceRecord)); }
};

// Devices keep the records through the snapshot.
struct SharedRecords {
    const EvidenceSnapshot& snapshot;
    const std::vector<SharedEvidence>& list = *snapshot;
    [[nodiscard]] size_t size() const { return list.size(); }
    [[nodiscard]] const EvidenceRecord& operator[](size_t i) const { return *list[i]; }
    [[nodiscard]] std::int64_t time(size_t i) const { return list[i].time(); }
    [[nodiscard]] SharedEvidence keep(size_t i) const { return SharedEvidence(list[i], snapshot); }
    void prefetch(size_t i) const { prefetchLines(&*list[i], sizeof(EvidenceRecord) + 64); }
};

template <class Records>
class Builder {
public:
    explicit Builder(Records records) : records_(records) { times_.reserve(records_.size()); }

    std::vector<Device> run() {
        for (size_t i = 0; i < records_.size(); ++i) {
            if (i + kAhead < records_.size()) records_.prefetch(i + kAhead);
            // Read along with the rest of the record: a pass of its own would fetch
            // every record twice.
            times_.push_back(records_.time(i));
            int pos = find(records_[i]);
            if (pos == kNone) {
                work_.push_back(create(i));
                file(static_cast<int>(work_.size() - 1));
            } else {
                merge(pos, i);
            }
        }
        return finish();
    }

private:
    static constexpr size_t kAhead = 16;  // records

    // ---- matching ----

    int find(const EvidenceRecord& r) {
        std::string mac = compactHex(r.mac);
        if (!mac.empty()) {
            if (int p = first(Kind::MAC, mac); p != kNone) return p;
        }
        bool withMAC = !mac.empty();
        std::string_view ip = trimmed(r.ip);
        if (!ip.empty()) {
            if (int p = first(withMAC ? Kind::IPNoMAC : Kind::IP, ip); p != kNone) return p;
        }
        std::string host = detail::recordMatchHost(r);
        if (host.empty()) return kNone;
        if (ip.empty()) return first(withMAC ? Kind::NameNoMAC : Kind::Name, host);
        int p = first(withMAC ? Kind::NameBlankIPNoMAC : Kind::NameBlankIP, host);
        if (ip.size() != r.ip.size()) {
            p = std::min(p, first(withMAC ? Kind::NameRawIPNoMAC : Kind::NameRawIP, rawIPKey(r.ip, host)));
        }
        return p;
    }

    int first(Kind kind, std::string_view key) {
        Positions* found = indexes_[static_cast<size_t>(kind)].find(key);
        if (found == nullptr) return kNone;
        while (!found->empty()) {
            int pos = found->front();
            if (stillFiled(kind, key, work_[pos].keys)) return pos;
            found->pop();
        }
        return kNone;
    }

    static bool hasName(const IndexKeys& k, std::string_view name) {
        return std::find(k.names.begin(), k.names.end(), name) != k.names.end();
    }

    static bool stillFiled(Kind kind, std::string_view key, const IndexKeys& k) {
        switch (kind) {
            case Kind::MAC:
                return k.mac == key;
            case Kind::IP:
                return k.ip == key;
            case Kind::IPNoMAC:
                return k.mac.empty() && k.ip == key;
            case Kind::Name:
                return hasName(k, key);
            case Kind::NameNoMAC:
                return k.mac.empty() && hasName(k, key);
            case Kind::NameBlankIP:
                return k.ipBlank && hasName(k, key);
            case Kind::NameBlankIPNoMAC:
                return k.mac.empty() && k.ipBlank && hasName(k, key);
            case Kind::NameRawIP:
            case Kind::NameRawIPNoMAC: {
                if (kind == Kind::NameRawIPNoMAC && !k.mac.empty()) return false;
                if (k.ipBlank || k.ipTrimmed) return false;
                std::string prefix = rawIPKey(k.ip, "");
                return key.starts_with(prefix) && hasName(k, key.substr(prefix.size()));
            }
            case Kind::Count:
                break;
        }
        return false;
    }

    static void addName(std::vector<std::string>& names, std::string_view raw) {
        std::string n = normalizedHostname(raw);
        if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }

    static std::vector<std::string> namesOf(const Device& d) {
        std::vector<std::string> names;
        addName(names, d.primaryHostname);
        for (const auto& h : d.hostnames) addName(names, h);
        return names;
    }

    // Every (index, key) a device with these keys is filed under.
    static void nameEntries(const IndexKeys& k, const std::string& name,
                            std::vector<std::pair<Kind, std::string>>& out) {
        bool noMAC = k.mac.empty();
        out.emplace_back(Kind::Name, name);
        if (noMAC) out.emplace_back(Kind::NameNoMAC, name);
        if (k.ipBlank) {
            out.emplace_back(Kind::NameBlankIP, name);
            if (noMAC) out.emplace_back(Kind::NameBlankIPNoMAC, name);
        } else if (!k.ipTrimmed) {
            out.emplace_back(Kind::NameRawIP, rawIPKey(k.ip, name));
            if (noMAC) out.emplace_back(Kind::NameRawIPNoMAC, rawIPKey(k.ip, name));
        }
    }

    static std::vector<std::pair<Kind, std::string>> entriesOf(const IndexKeys& k) {
        std::vector<std::pair<Kind, std::string>> out;
        bool noMAC = k.mac.empty();
        if (!noMAC) out.emplace_back(Kind::MAC, k.mac);
        if (!k.ip.empty()) {
            out.emplace_back(Kind::IP, k.ip);
            if (noMAC) out.emplace_back(Kind::IPNoMAC, k.ip);
        }
        for (const auto& name : k.names) nameEntries(k, name, out);
        return out;
    }

    void insert(Kind kind, const std::string& key, int pos) { indexes_[static_cast<size_t>(kind)].at(key).push(pos); }

    static IndexKeys keysFor(const Device& d, std::string mac, std::vector<std::string> names) {
        IndexKeys k;
        k.mac = std::move(mac);
        k.ip = d.ip;
        std::string_view ipText = trimmed(k.ip);
        k.ipBlank = ipText.empty();
        k.ipTrimmed = ipText.size() == k.ip.size();
        k.names = std::move(names);
        return k;
    }

    void file(int pos) {
        Work& w = work_[pos];
        w.keys = keysFor(w.device, detail::deviceMACKey(w.device), namesOf(w.device));
        w.filedMAC = w.device.mac;
        for (const auto& [kind, key] : entriesOf(w.keys)) insert(kind, key, pos);
    }

    // hostsBefore: how many host names the device had before this merge.
    void refile(int pos, size_t hostsBefore, bool primaryChanged) {
        Work& w = work_[pos];
        bool macChanged = w.device.mac != w.filedMAC;
        bool hostsGrew = w.device.hostnames.size() != hostsBefore;
        if (!macChanged && w.device.ip == w.keys.ip && !hostsGrew && !primaryChanged) return;
        std::vector<std::string> names;
        if (primaryChanged) {
            names = namesOf(w.device);
        } else {
            // Host names only grow: the names so far plus those of the new ones.
            names = w.keys.names;
            for (size_t i = hostsBefore; i < w.device.hostnames.size(); ++i) addName(names, w.device.hostnames[i]);
        }
        IndexKeys next = keysFor(w.device, macChanged ? detail::deviceMACKey(w.device) : w.keys.mac, std::move(names));
        w.filedMAC = w.device.mac;
        if (next == w.keys) return;
        if (next.mac == w.keys.mac && next.ip == w.keys.ip) {
            std::vector<std::pair<Kind, std::string>> added;
            for (const auto& name : next.names) {
                if (!hasName(w.keys, name)) nameEntries(next, name, added);
            }
            for (const auto& [kind, key] : added) insert(kind, key, pos);
        } else {
            auto before = entriesOf(w.keys);
            for (const auto& entry : entriesOf(next)) {
                if (std::find(before.begin(), before.end(), entry) == before.end())
                    insert(entry.first, entry.second, pos);
            }
        }
        w.keys = std::move(next);
    }

    // ---- building ----

    // Adds a trimmed host name unless present; returns the grade of that name (0 for blank).
    static int addHostname(Work& w, std::string_view raw) {
        std::string_view t = trimmed(raw);
        if (t.empty()) return 0;
        auto& hosts = w.device.hostnames;
        if (w.hostPositions) {
            auto it = w.hostPositions->find(std::string(t));
            if (it != w.hostPositions->end()) return w.hostQuality[it->second];
        } else {
            for (size_t i = 0; i < hosts.size(); ++i) {
                if (hosts[i] == t) return w.hostQuality[i];
            }
        }
        int q = hostnameQuality(t);
        hosts.emplace_back(t);
        w.hostQuality.push_back(q);
        if (w.hostPositions) {
            w.hostPositions->emplace(hosts.back(), hosts.size() - 1);
        } else if (hosts.size() >= kHostPositionsFrom) {
            w.hostPositions = std::make_unique<std::unordered_map<std::string, size_t>>();
            for (size_t i = 0; i < hosts.size(); ++i) w.hostPositions->emplace(hosts[i], i);
        }
        return q;
    }

    // bestHostname over the device's own names, with their grades at hand. A grade of 3
    // or more is never replaced, so the fold can stop there.
    static std::pair<std::string_view, int> bestOf(const Work& w, std::string_view current, int currentQuality,
                                                   std::string_view preferred, int preferredQuality) {
        std::string_view best = trimmed(current);
        int q = currentQuality;
        if (detail::prefersCandidate(q, preferredQuality)) {
            best = trimmed(preferred);
            q = preferredQuality;
        }
        const auto& hosts = w.device.hostnames;
        for (size_t i = 0; i < hosts.size() && q < 3; ++i) {
            if (detail::prefersCandidate(q, w.hostQuality[i])) {
                best = hosts[i];
                q = w.hostQuality[i];
            }
        }
        if (!best.empty()) return {best, q};
        if (!hosts.empty()) return {hosts.front(), w.hostQuality.front()};
        return {std::string_view(), 0};
    }

    static bool sameServiceFields(const ServiceRecord& a, const ServiceRecord& b) {
        return a.port == b.port && a.name == b.name && a.type == b.type && a.domain == b.domain &&
               a.hostname == b.hostname && a.ip == b.ip;
    }

    // serviceRecordKey(a) == serviceRecordKey(b) without building either key.
    static bool sameServiceKey(const ServiceRecord& a, const ServiceRecord& b) {
        std::string portA = std::to_string(a.port), portB = std::to_string(b.port);
        const std::array<std::string_view, 11> x{a.name,     "|", a.type, "|", a.domain, "|",
                                                 a.hostname, "|", a.ip,   "|", portA};
        const std::array<std::string_view, 11> y{b.name,     "|", b.type, "|", b.domain, "|",
                                                 b.hostname, "|", b.ip,   "|", portB};
        size_t lx = 0, ly = 0;
        for (auto v : x) lx += v.size();
        for (auto v : y) ly += v.size();
        if (lx != ly) return false;
        size_t i = 0, oi = 0, j = 0, oj = 0;
        for (;;) {
            while (i < x.size() && oi == x[i].size()) ++i, oi = 0;
            while (j < y.size() && oj == y[j].size()) ++j, oj = 0;
            if (i == x.size() || j == y.size()) return i == x.size() && j == y.size();
            if (x[i][oi++] != y[j][oj++]) return false;
        }
    }

    static bool hasKeySeparator(const ServiceRecord& s) {
        for (std::string_view f : {std::string_view(s.name), std::string_view(s.type), std::string_view(s.domain),
                                   std::string_view(s.hostname), std::string_view(s.ip)}) {
            if (f.find('|') != std::string_view::npos) return true;
        }
        return false;
    }

    static size_t serviceFieldsHash(const ServiceRecord& s) {
        std::hash<std::string_view> h;
        size_t v = std::hash<int>()(s.port);
        for (std::string_view f : {std::string_view(s.name), std::string_view(s.type), std::string_view(s.domain),
                                   std::string_view(s.hostname), std::string_view(s.ip)}) {
            v = v * 1099511628211u ^ h(f);
        }
        return v;
    }

    // uniqueServiceRecords(own followed by the record's) for an own list that is unique already.
    static void addServices(Work& w, const std::vector<ServiceRecord>& services) {
        auto& own = w.services;
        if (own.empty() && !services.empty()) own.reserve(std::max(kTypicalListSize, services.size()));
        for (const auto& s : services) {
            const ServiceRef ref{&s, serviceFieldsHash(s)};
            // Equal fields mean an equal key: the common case costs no key at all, and
            // the hashes spare reading the services already kept.
            if (std::any_of(own.begin(), own.end(), [&](const ServiceRef& o) {
                    return o.hash == ref.hash && sameServiceFields(*o.service, s);
                })) {
                continue;
            }
            bool bar = hasKeySeparator(s);
            // Without a "|" in any field on either side, keys are equal only when the
            // fields are, and that was just ruled out.
            if (!bar && w.servicesWithBar == 0 && !w.serviceKeys) {
                own.push_back(ref);
                continue;
            }
            if (!w.serviceKeys && own.size() < kServiceKeysFrom) {
                if (std::none_of(own.begin(), own.end(),
                                 [&](const ServiceRef& o) { return sameServiceKey(*o.service, s); })) {
                    own.push_back(ref);
                    w.servicesWithBar += bar ? 1 : 0;
                }
                continue;
            }
            if (!w.serviceKeys) {
                w.serviceKeys = std::make_unique<std::unordered_set<std::string>>();
                for (const auto& o : own) w.serviceKeys->insert(serviceRecordKey(*o.service));
            }
            if (w.serviceKeys->insert(serviceRecordKey(s)).second) {
                own.push_back(ref);
                w.servicesWithBar += bar ? 1 : 0;
            }
        }
    }

    Work create(size_t i) {
        const EvidenceRecord& r = records_[i];
        Work w;
        Device& d = w.device;
        d.hostnames.reserve(kTypicalListSize);
        w.hostQuality.reserve(kTypicalListSize);
        d.mac = normalizeMAC(r.mac);
        d.reportedMac = normalizeMAC(r.reportedMac);
        d.oui = d.mac.empty() ? std::string() : normalizeOUI(d.mac);
        int preferredQuality = addHostname(w, r.hostname);
        for (const auto& h : r.hostnames) addHostname(w, h);
        auto [primary, primaryQuality] = bestOf(w, "", 0, r.hostname, preferredQuality);
        d.primaryHostname = primary;
        w.primaryQuality = primaryQuality;
        if (d.primaryHostname.empty()) {
            d.name = "Unknown";
            w.nameQuality = 0;
        } else {
            d.name = d.primaryHostname;
            w.nameQuality = w.primaryQuality;
        }
        d.product = r.product;
        d.productDescription = r.productDescription;
        d.vendor = r.vendor;
        d.interfaceName = r.interfaceName;
        d.subnet = r.subnet;
        d.ip = r.ip;
        addServices(w, r.serviceRecords);
        d.openPorts = uniqueNumbers(r.openPorts);
        d.source = r.source;
        d.sources.reserve(kTypicalListSize);
        d.sources.push_back(r.source);
        d.confidence = normalizeConfidence(r.confidence);
        d.status = (!d.mac.empty() || r.status == kStatusComplete) ? kStatusComplete : kStatusPartial;
        w.lastSeen = i;
        w.lastSeenEmpty = r.timestamp.empty();
        w.interfaceName.start(d.interfaceName, "&");
        w.subnet.start(d.subnet, "&");
        w.source.start(d.source, "+");
        w.sourcesUnique = !r.source.empty() && trimmed(r.source).size() == r.source.size();
        w.evidence.reserve(detail::kMaxDeviceEvidence + 1);
        w.evidence.push_back({times_[i], i});
        return w;
    }

    void merge(int pos, size_t i) {
        const EvidenceRecord& r = records_[i];
        Work& w = work_[pos];
        Device& d = w.device;
        keepOrFill(d.mac, [&] { return normalizeMAC(r.mac); });
        keepOrFill(d.reportedMac, [&] { return normalizeMAC(r.reportedMac); });

        size_t hostCount = d.hostnames.size();
        int preferredQuality = addHostname(w, r.hostname);
        for (const auto& h : r.hostnames) addHostname(w, h);
        bool primaryChanged = false;
        {
            auto [primary, quality] = bestOf(w, d.primaryHostname, w.primaryQuality, r.hostname, preferredQuality);
            if (primary != d.primaryHostname) {
                d.primaryHostname = std::string(primary);
                primaryChanged = true;
            }
            w.primaryQuality = quality;
        }
        {
            auto [name, quality] = bestOf(w, d.name, w.nameQuality, d.primaryHostname, w.primaryQuality);
            if (name.empty()) {
                name = "Unknown";
                quality = 0;
            }
            if (name != d.name) d.name = std::string(name);
            w.nameQuality = quality;
        }

        if (productQuality(r.product) > productQuality(d.product)) {
            d.product = tdl::trim(r.product);
        } else {
            keepOrFill(d.product, [&] { return std::string_view(r.product); });
        }
        keepOrFill(d.productDescription, [&] { return std::string_view(r.productDescription); });
        keepOrFill(d.vendor, [&] { return std::string_view(r.vendor); });
        w.interfaceName.merge(d.interfaceName, r.interfaceName, "&");
        w.subnet.merge(d.subnet, r.subnet, "&");
        keepOrFill(d.ip, [&] { return std::string_view(r.ip); });
        keepOrFill(d.oui, [&] { return normalizeOUI(d.mac); });
        addServices(w, r.serviceRecords);
        mergePorts(d.openPorts, r.openPorts);

        std::string_view source = mappedSource(r.source);
        w.source.merge(d.source, source, "+");
        // uniqueStrings(sources followed by source) on a list that is unique already.
        std::string_view trimmedSource = trimmed(source);
        if (!w.sourcesUnique) {
            d.sources.emplace_back(source);
            d.sources = uniqueStrings(d.sources);
            w.sourcesUnique = true;
        } else if (!trimmedSource.empty() &&
                   std::find(d.sources.begin(), d.sources.end(), trimmedSource) == d.sources.end()) {
            d.sources.emplace_back(trimmedSource);
        }
        if (confidenceValue(r.confidence) > confidenceValue(d.confidence))
            d.confidence = normalizeConfidence(r.confidence);
        bool complete = d.status == kStatusComplete || r.status == kStatusComplete || !d.mac.empty();
        std::string_view status = complete ? kStatusComplete : kStatusPartial;
        if (d.status != status) d.status = status;

        // laterTimestamp on the stored values.
        if (!r.timestamp.empty() && (w.lastSeenEmpty || times_[w.lastSeen] < times_[i])) {
            w.lastSeen = i;
            w.lastSeenEmpty = false;
        }
        detail::pushLatest(w.evidence, {times_[i], i});

        refile(pos, hostCount, primaryChanged);
    }

    // uniqueNumbers(current followed by incoming) for an already ascending, unique list.
    static void mergePorts(std::vector<int>& current, const std::vector<int>& incoming) {
        for (int p : incoming) {
            if (p <= 0) continue;
            auto at = std::lower_bound(current.begin(), current.end(), p);
            if (at == current.end() || *at != p) current.insert(at, p);
        }
    }

    std::vector<Device> finish() {
        std::vector<Device> devices;
        devices.reserve(work_.size());
        for (size_t k = 0; k < work_.size(); ++k) {
            Work& w = work_[k];
            Device d = std::move(w.device);
            d.lastSeen = records_[w.lastSeen].timestamp;
            d.services.reserve(w.services.size());
            for (const auto& ref : w.services) d.services.push_back(*ref.service);
            detail::finalizeDeviceFields(d, true);
            detail::reorderLatest(w.evidence);
            d.evidence.reserve(w.evidence.size());
            for (const auto& entry : w.evidence) d.evidence.push_back(records_.keep(entry.index));
            devices.push_back(std::move(d));
        }
        return devices;
    }

    Records records_;
    std::vector<std::int64_t> times_;
    WorkList work_;
    std::array<PositionIndex, static_cast<size_t>(Kind::Count)> indexes_;
};

template <class Records>
std::vector<Device> buildDevices(Records records) {
    std::vector<Device> devices = Builder<Records>(records).run();
    devices = propagateProductDescriptions(std::move(devices));
    sortDevices(devices);
    return devices;
}

}  // namespace

std::vector<Device> mergeEvidenceRecords(const std::vector<EvidenceRecord>& evidence) {
    return buildDevices(PlainRecords{evidence});
}

std::vector<Device> mergeEvidenceRecords(const EvidenceSnapshot& evidence) {
    return buildDevices(SharedRecords{evidence});
}

}  // namespace locator
