/*
 * Checks service browsing and device discovery without a network. Each test that needs fake
 * sockets or lookups swaps functions in the shared table returned by browseSlots(), runs a browse
 * or Discover, then compares three outputs: what the callback received, which diagnostic events
 * came, and what the returned outcome holds. SlotsGuard has to be constructed before the first
 * swap, because the table outlives the test and the fakes refer to the test's local variables.
 * FakeZones answers lookups from tables, SlowResolver answers them late, and browseFinds replaces
 * the whole multicast browse with a fixed list.
 */
#include "mdns/browse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "mdns/dns_codec.hpp"
#include "subnet/subnet.hpp"
#include "tdl/json.hpp"

using namespace scanner;
using namespace scanner::mdns;

namespace {
// Replaces the browser's entry points for one test and restores them afterwards.
struct SlotsGuard {
    // The copy is taken at construction, so a guard declared after a swap would save the fake and
    // put it back at the end.
    BrowseSlots saved = browseSlots();
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
    ~SlotsGuard() { browseSlots() = saved; }
};

// The host is derived from the name, so found("Lost", "", "lab0") has host "h-Lost.local.", which
// a later test looks for in an event. TXT stays unset; a test that wants attributes has to create
// the map first.
Service found(const std::string& name, const std::string& ip, const std::string& iface) {
    Service s;
    s.Name = name;
    s.Type = "_http._tcp.";
    s.Domain = "local.";
    s.Host = "h-" + name + ".local.";
    s.IP = ip;
    s.Port = 80;
    s.InterfaceName = iface;
    return s;
}

const std::vector<InterfaceInfo> kInterfaces{{"lab0", "198.18.1.1", "198.18.1.0/24"},
                                             {"lab1", "198.18.2.1", "198.18.2.0/24"}};

// The legacy browse hands the services to its callback in order, ending at the first
// error, and returns them, with the late ones only in its final list.
void browseFinds(std::vector<Service> services, std::vector<Service> late = {}) {
    // Captures by copy, because the slot is called long after browseFinds has returned and its
    // parameters are gone.
    browseSlots().browseMulticastLegacy = [=](const tdl::Context&, const std::vector<InterfaceInfo>&,
                                              const BrowseOptions&, const ServiceFn& cb) {
        BrowseOutcome out;
        for (const auto& s : services) {
            // Added before the callback runs, so the service whose callback fails is still in the
            // returned list.
            out.services.push_back(s);
            if (auto r = cb(s); !r) {
                out.error = r.error();
                return out;
            }
        }
        // These never pass through the callback; a caller learns of them from the returned list
        // alone.
        out.services.insert(out.services.end(), late.begin(), late.end());
        return out;
    };
}

// Browse options whose diagnostic events land in events.
BrowseOptions collecting(std::vector<ServiceDiscoveryDiagnosticEvent>& events) {
    BrowseOptions o;
    // Keeps a reference, so events must outlive the options and must not move meanwhile. There is
    // no lock here: a browse that may report from several threads needs a callback with a mutex,
    // as the listener and budget tests have.
    o.Diagnostic = [&events](const ServiceDiscoveryDiagnosticEvent& e) -> tdl::Status {
        events.push_back(e);
        return {};
    };
    return o;
}
}  // namespace

// Surrounding blanks and dots go first, then the underscore of each label. The first two labels
// become service and protocol and a third is ignored. A single label, or one that is empty once
// its underscore is gone, as in "_._tcp", gives no result.
TEST(Browse, SplitServiceType) {
    EXPECT_EQ(splitServiceType(" ._http._tcp. ")->service, "http");
    EXPECT_EQ(splitServiceType("_http._tcp")->protocol, "tcp");
    EXPECT_EQ(splitServiceType("http.tcp.extra")->protocol, "tcp");
    EXPECT_FALSE(splitServiceType("_http"));
    EXPECT_FALSE(splitServiceType("_._tcp"));
    EXPECT_FALSE(splitServiceType(""));
}

TEST(Browse, UnicastBrowsingThroughTheResolver) {
    SlotsGuard guard;
    std::vector<std::string> asked;
    // Records the name exactly as asked, which shows below that type and domain are joined without
    // the final dot.
    browseSlots().lookupSRV = [&](const std::string& name) -> tdl::Result<std::vector<SRVTarget>> {
        asked.push_back(name);
        // The second target lacks its final dot on purpose, to cover both spellings of a host.
        return std::vector<SRVTarget>{{"web1.lab.test.", 80}, {"web2.lab.test", 8080}};
    };
    browseSlots().lookupTXTStrings = [&](const std::string& name) -> tdl::Result<std::vector<std::string>> {
        asked.push_back("txt " + name);
        // Covers the attribute rules: an entry with an empty key is dropped, "flag" without "="
        // gets an empty value, and of two "path" entries the later one wins. The result is path=/y
        // and flag="".
        return std::vector<std::string>{"path=/x", "=skip", "flag", "path=/y"};
    };
    // web2 resolves only through its name without the trailing dot.
    browseSlots().lookupHost = [&](const std::string& host) -> tdl::Result<std::vector<std::string>> {
        if (host == "web1.lab.test.") return std::vector<std::string>{"fe80::1", "10.1.2.3"};
        // An IPv4 address mapped into IPv6 counts as IPv4 and is reported in its plain form,
        // 10.1.2.4.
        if (host == "web2.lab.test") return std::vector<std::string>{"::ffff:10.1.2.4"};
        return tdl::fail("no such host");
    };
    // With no PTR answer, the services can come only from the type's own SRV record, and the
    // failed lookup must not become an error of the browse.
    browseSlots().lookupPTR = [](const std::string&) -> tdl::Result<std::vector<std::string>> {
        return tdl::fail("no answer");
    };
    BrowseOptions o = withBrowseDefaults({});
    o.Domain = "lab.test.";  // a domain alone selects unicast browsing
    std::vector<std::string> seen;
    auto out = browse(tdl::Context::background(), kInterfaces, o, [&](const Service& s) -> tdl::Status {
        seen.push_back(s.Name + " " + s.IP + " " + std::to_string(s.Port));
        return {};
    });
    ASSERT_FALSE(out.error);
    // Without an instance name the service is called after its target host, less the final dot,
    // while Host keeps that dot.
    EXPECT_EQ(seen, (std::vector<std::string>{"web1.lab.test 10.1.2.3 80", "web2.lab.test 10.1.2.4 8080"}));
    ASSERT_EQ(out.services.size(), 2u);
    EXPECT_EQ(out.services[0].Host, "web1.lab.test.");
    EXPECT_EQ(out.services[0].Type, "_http._tcp.");
    EXPECT_EQ(out.services[0].Domain, "lab.test.");
    EXPECT_EQ(*out.services[1].TXT, (TXTMap{{"path", "/y"}, {"flag", ""}}));
    // One TXT question for two targets: the attributes belong to the type's name, not to each
    // host. Host and PTR questions do not show here because their fakes record nothing.
    EXPECT_EQ(asked, (std::vector<std::string>{"_http._tcp.lab.test", "txt _http._tcp.lab.test"}));

    // A failing SRV lookup or a one-label type: nothing, and no error.
    browseSlots().lookupSRV = [](const std::string&) -> tdl::Result<std::vector<SRVTarget>> {
        return tdl::fail("no answer");
    };
    // A null callback is allowed; the services are then found in the outcome only.
    out = browse(tdl::Context::background(), kInterfaces, o, nullptr);
    EXPECT_TRUE(out.services.empty());
    EXPECT_FALSE(out.error);
    // splitServiceType refuses a single label, so this type cannot be browsed; the outcome still
    // carries no error.
    o.ServiceType = "_http";
    EXPECT_FALSE(browseUnicastDNS(tdl::Context::background(), o, nullptr).error);
}

namespace {
// A resolver of a few zones: names (any case, with or without the final dot) to records.
struct FakeZones {
    // Keys must be written in canonical form: lower case, escapes undone, final dot present. Only
    // the name asked for is converted, so a key such as "Wide.test" would never match.
    std::map<std::string, std::vector<std::string>> ptr, txt, hosts;
    std::map<std::string, std::vector<SRVTarget>> srv;
    std::vector<std::string> search;
    std::vector<std::string> asked;

    // A missing name is a failed lookup, not an empty list. The question is noted before the name
    // is converted, so asked keeps the caller's own spelling and tests can check it. For example
    // "Floor 2\\. Cam._http._tcp.wide.test" is recorded as it stands but finds the key "floor 2.
    // cam._http._tcp.wide.test.".
    template <typename T>
    tdl::Result<T> find(const std::map<std::string, T>& table, const std::string& kind, const std::string& name) {
        asked.push_back(kind + " " + name);
        auto it = table.find(unescapedCanonicalName(name));
        if (it == table.end()) return tdl::fail("lookup " + name + ": no answer");
        return it->second;
    }
    // The slots keep this pointer, so the object must not be copied or moved after the call and
    // must live as long as lookups run. The tables are read at each lookup, which is why tests can
    // fill them after installing.
    void install() {
        browseSlots().lookupPTR = [this](const std::string& n) { return find(ptr, "PTR", n); };
        browseSlots().lookupSRV = [this](const std::string& n) { return find(srv, "SRV", n); };
        browseSlots().lookupTXTStrings = [this](const std::string& n) { return find(txt, "TXT", n); };
        browseSlots().lookupHost = [this](const std::string& n) { return find(hosts, "A", n); };
        browseSlots().searchDomains = [this] { return search; };
    }
};

// Keeps what the callback received apart from the returned outcome, so that a test can compare the
// two.
struct Found {
    std::vector<Service> services;
    std::vector<ServiceDiscoveryDiagnosticEvent> events;
    BrowseOutcome out;
};

Found browseUnicast(const std::string& domain) {
    Found f;
    // The callback inside the options refers to f.events, so f has to be declared first. The
    // defaults supply the service type, _http._tcp, that the tests' records are written for.
    BrowseOptions o = withBrowseDefaults(collecting(f.events));
    o.Domain = domain;
    o.AllowRemote = true;
    f.out = browseUnicastDNS(tdl::Context::background(), o, [&](const Service& s) -> tdl::Status {
        f.services.push_back(s);
        return {};
    });
    return f;
}

// Joins reason and name with a blank even when the name is empty, so a target that gave no
// instance name shows as "malformed_ptr_target " with a blank at its end.
std::vector<std::string> dropped(const Found& f) {
    std::vector<std::string> out;
    for (const auto& e : f.events) {
        if (e.stage == "record_dropped") out.push_back(e.reason + " " + e.serviceName);
    }
    return out;
}
}  // namespace

// An instance is what stands before the type and domain in a PTR target. Those two are compared
// without regard to case or final dot, and the instance comes back with its DNS escapes undone.
TEST(Browse, UnicastInstanceNames) {
    struct Case {
        const char* target;
        const char* instance;  // nullptr: not an instance of the type
    } cases[] = {
        {"Office Printer._http._tcp.wide.test.", "Office Printer"},
        {"Floor 2\\. Printer._HTTP._tcp.Wide.test", "Floor 2. Printer"},
        {"Floor 2. Printer._http._tcp.wide.test.", "Floor 2. Printer"},  // a resolver that does not escape
        {"Caf\\195\\169._http._tcp.wide.test.", "Caf\xc3\xa9"},
        {"_http._tcp.wide.test.", nullptr},
        {"Printer._ipp._tcp.wide.test.", nullptr},
        {"Printer._http._tcp.other.test.", nullptr},
        {"Bad\\9._http._tcp.wide.test.", nullptr},
        {"Bad.._http._tcp.wide.test.", nullptr},
    };
    for (const auto& c : cases) {
        // An escape is a backslash with either one character or three decimal digits: \195\169 are
        // the bytes C3 A9, the UTF-8 form of é. That makes "Bad\9" malformed. "Bad.." fails for
        // its empty label, and a bare type for having nothing in front of it.
        auto got = unicastInstanceName(c.target, "_http._tcp", "wide.test.");
        if (c.instance == nullptr) {
            EXPECT_FALSE(got) << c.target;
        } else {
            // Has to be an ASSERT, since the next line reads the value.
            ASSERT_TRUE(got) << c.target << ": " << got.error().message();
            EXPECT_EQ(*got, c.instance);
        }
    }
}

TEST(Browse, UnicastStandardBrowseFollowsEachInstance) {
    SlotsGuard guard;
    FakeZones z;
    z.install();
    // The type's own SRV record (today's lookup) and four PTR targets: two resolve, one
    // repeats, one is no instance of the type, one has no SRV record, one serves the host
    // and port the type's own record already gave.
    z.srv["_http._tcp.wide.test."] = {{"old.wide.test.", 80}};
    // The repeated printer differs only in case, so instances must be compared in canonical form;
    // the first spelling is the one reported.
    z.ptr["_http._tcp.wide.test."] = {"Office Printer._http._tcp.wide.test.", "Floor 2\\. Cam._http._tcp.wide.test.",
                                      "office printer._http._tcp.wide.test.", "Stray._ipp._tcp.wide.test.",
                                      "Gone._http._tcp.wide.test.",           "Old Twin._http._tcp.wide.test."};
    // Given without the final dot, yet expected with it in Host below.
    z.srv["office printer._http._tcp.wide.test."] = {{"printer.wide.test", 631}};
    z.srv["floor 2. cam._http._tcp.wide.test."] = {{"cam.wide.test.", 8080}};
    z.srv["old twin._http._tcp.wide.test."] = {{"old.wide.test.", 80}};
    z.txt["office printer._http._tcp.wide.test."] = {"path=/p", "model=X"};
    // There is no address for old.wide.test, which shows that a service whose host does not
    // resolve is still reported, with an empty IP.
    z.hosts["printer.wide.test."] = {"10.9.0.1"};
    z.hosts["cam.wide.test."] = {"fe80::2", "10.9.0.2"};

    auto f = browseUnicast("wide.test.");
    ASSERT_FALSE(f.out.error);
    std::vector<std::string> seen;
    for (const auto& s : f.services) {
        seen.push_back(s.Name + "|" + s.Host + "|" + s.IP + "|" + std::to_string(s.Port) + "|" + s.Type + "|" +
                       s.Domain);
    }
    // The type's own SRV record comes first, then the instances in PTR order. "Old Twin" is
    // missing because old.wide.test. with port 80 was already reported; this is a plain duplicate
    // and leaves no dropped record.
    EXPECT_EQ(seen, (std::vector<std::string>{"old.wide.test|old.wide.test.||80|_http._tcp.|wide.test.",
                                              "Office Printer|printer.wide.test.|10.9.0.1|631|_http._tcp.|wide.test.",
                                              "Floor 2. Cam|cam.wide.test.|10.9.0.2|8080|_http._tcp.|wide.test."}));
    EXPECT_EQ(f.services[1].TXT, (TXTMap{{"path", "/p"}, {"model", "X"}}));
    EXPECT_FALSE(f.services[2].TXT);
    EXPECT_EQ(f.out.services.size(), f.services.size());
    // "Stray" belongs to another type, so no instance name could be taken from it and the event
    // has none. "Gone" is a valid instance and is named.
    EXPECT_EQ(dropped(f), (std::vector<std::string>{"malformed_ptr_target ", "no_srv_record Gone"}));
    // Each instance is asked for by the name its PTR record gave.
    EXPECT_NE(std::find(z.asked.begin(), z.asked.end(), "SRV Floor 2\\. Cam._http._tcp.wide.test"), z.asked.end());
}

TEST(Browse, UnicastStandardBrowseBoundsTheInstances) {
    SlotsGuard guard;
    FakeZones z;
    z.install();
    auto& list = z.ptr["_http._tcp.wide.test."];
    // Goes 40 past the limit, so the count in the note is known exactly whatever the limit is.
    for (size_t i = 0; i < kMaxUnicastInstances + 40; ++i) {
        std::string name = "Unit " + std::to_string(i) + "._http._tcp.wide.test.";
        list.push_back(name);
        // The key has to equal what FakeZones::find makes of the name. These names hold no
        // escapes, so canonicalDNSName is enough here.
        z.srv[canonicalDNSName(name)] = {{"unit" + std::to_string(i) + ".wide.test.", 80}};
    }
    auto f = browseUnicast("wide.test");
    EXPECT_EQ(f.services.size(), kMaxUnicastInstances);
    auto note = std::find_if(f.events.begin(), f.events.end(),
                             [](const auto& e) { return e.reason == "unicast_instances_left"; });
    ASSERT_NE(note, f.events.end());
    EXPECT_EQ(note->detail, "40 instances left after the browse's limit");

    // A callback that fails ends the browse with its error, keeping what came before.
    BrowseOptions o = withBrowseDefaults({});
    o.Domain = "wide.test";
    int calls = 0;
    auto out = browseUnicastDNS(tdl::Context::background(), o, [&](const Service&) -> tdl::Status {
        // The third service is refused and the outcome holds two, so a service joins the list only
        // once its callback has succeeded. The browseFinds fake differs: it adds the service
        // first.
        if (++calls == 3) return tdl::fail("reader gone");
        return {};
    });
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "reader gone");
    EXPECT_EQ(out.services.size(), 2u);
}

TEST(Browse, BrowseDomainsFromTheSearchDomains) {
    SlotsGuard guard;
    FakeZones z;
    z.install();
    // "Corp.Test." repeats the first entry in another spelling, the empty entry is skipped, and
    // none.test is asked but has no answers, which must not end the search.
    z.search = {"corp.test", "Corp.Test.", "home.test", "", "none.test"};
    // "bad..name." has an empty label and is left out, and "Wide.Test" repeats the first domain.
    z.ptr["b._dns-sd._udp.corp.test."] = {"wide.test.", "bad..name.", "Wide.Test"};
    // "Local." is the multicast domain and must not come back as one to browse by unicast.
    z.ptr["lb._dns-sd._udp.corp.test."] = {"legacy.test.", "Local."};
    // wide.test was already learned through corp.test; repeats are removed across search domains
    // as well, so only home-dnssd.test is new here.
    z.ptr["b._dns-sd._udp.home.test."] = {"wide.test.", "home-dnssd.test."};
    std::vector<ServiceDiscoveryDiagnosticEvent> events;
    BrowseOptions o = collecting(events);
    o.AllowRemote = true;
    auto domains = discoverBrowseDomains(tdl::Context::background(), o);
    // The result has no final dots, while the events below carry the same domains with them. Code
    // that compares the two has to allow for that.
    EXPECT_EQ(domains, (std::vector<std::string>{"wide.test", "legacy.test", "home-dnssd.test"}));
    std::vector<std::string> seen;
    for (const auto& e : events) seen.push_back(e.stage + " " + e.source + " " + e.domain + " " + e.detail);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "browse_domain_discovered dns_sd wide.test. b._dns-sd._udp.corp.test",
                        "browse_domain_discovered dns_sd legacy.test. lb._dns-sd._udp.corp.test",
                        "browse_domain_discovered dns_sd home-dnssd.test. b._dns-sd._udp.home.test",
                    }));
    // Each search domain is asked once, whatever its spelling.
    EXPECT_EQ(z.asked, (std::vector<std::string>{"PTR b._dns-sd._udp.corp.test", "PTR lb._dns-sd._udp.corp.test",
                                                 "PTR b._dns-sd._udp.home.test", "PTR lb._dns-sd._udp.home.test",
                                                 "PTR b._dns-sd._udp.none.test", "PTR lb._dns-sd._udp.none.test"}));
}

TEST(Browse, WildcardMembershipsAggregate) {
    SlotsGuard guard;
    // No real socket is needed, since the replaced joinGroup ignores it.
    UdpSocket none;
    std::vector<uint32_t> tried;
    browseSlots().joinGroup = [&](UdpSocket&, uint32_t, uint32_t addr) -> tdl::Status {
        tried.push_back(addr);
        if (subnet::formatIPv4(addr) == "198.18.2.1") return tdl::fail("no such device");
        return {};
    };
    std::vector<InterfaceInfo> entries = kInterfaces;
    // The blanks around the address show that it is trimmed before it is compared with those
    // already tried.
    entries.push_back({"lab0", " 198.18.1.1 ", "198.18.1.0/24"});  // duplicate address
    entries.push_back({"odd", "not-an-ip", ""});
    auto joined = joinMulticastInterfaces(none, entries, kMDNSGroup);
    ASSERT_TRUE(joined);
    // Four entries hold two distinct valid addresses, and one of these is refused, which leaves
    // one membership. A single success is enough; the refused join does not fail the call.
    EXPECT_EQ(*joined, 1);
    EXPECT_EQ(tried.size(), 2u);

    browseSlots().joinGroup = [](UdpSocket&, uint32_t, uint32_t) -> tdl::Status { return tdl::fail("denied"); };
    auto failed = joinMulticastInterfaces(none, kInterfaces, kMDNSGroup);
    ASSERT_FALSE(failed);
    // When every join fails, the error names each address with its reason, in the order of the
    // interfaces.
    EXPECT_EQ(failed.error().message(), "198.18.1.1: denied; 198.18.2.1: denied");
    // With no valid address there is nothing to join, and the error says so instead of giving an
    // empty list of failures.
    EXPECT_EQ(joinMulticastInterfaces(none, {{"x", "bad", ""}}, kMDNSGroup).error().message(),
              "no IPv4 interfaces available for wildcard listener");
}

TEST(Browse, ListenerFailuresBecomeNotesNotCrashes) {
    SlotsGuard guard;
    std::vector<ServiceDiscoveryDiagnosticEvent> events;
    // Guards events in case listeners report from different threads. For the same reason the
    // details are sorted before they are compared.
    std::mutex mu;
    BrowseOptions o = withBrowseDefaults({});
    o.Diagnostic = [&](const ServiceDiscoveryDiagnosticEvent& e) -> tdl::Status {
        std::lock_guard lock(mu);
        events.push_back(e);
        return {};
    };
    // Query sockets open (and are never used); the group listeners fail.
    browseSlots().listenUDP = [](std::optional<uint32_t>) -> tdl::Result<UdpSocket> { return UdpSocket{}; };
    // Makes the two interfaces fail at different steps: lab1 while its index is looked up, lab0
    // later when its listener is opened. Hence index 0 in the event of lab1 and 4 in that of lab0.
    browseSlots().interfaceByName = [](const std::string& name) -> tdl::Result<int> {
        if (name == "lab1") return tdl::fail("no such network interface");
        return 4;
    };
    browseSlots().listenMulticastUDP = [](const std::string&, int, uint32_t, uint16_t) -> tdl::Result<UdpSocket> {
        return tdl::fail("bind :5353: Address already in use");
    };
    auto out = browseMulticastDNS(tdl::Context::background(), kInterfaces, o, nullptr);
    // With no listener left, the browse has to return an error as well as the notes.
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.services.empty());
    // One event tells the listener mode and one follows for each of the two interfaces.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].reason, "multicast_listener_mode");
    EXPECT_EQ(events[0].detail, "legacy");
    std::vector<std::string> details;
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].reason, "multicast_listener_unavailable");
        EXPECT_EQ(events[i].domain, "local.");
        EXPECT_EQ(events[i].serviceType, "_http._tcp.");
        details.push_back(events[i].interfaceName + " " + std::to_string(events[i].interfaceIndex) + " " +
                          events[i].detail);
    }
    std::sort(details.begin(), details.end());
    EXPECT_EQ(details, (std::vector<std::string>{
                           "lab0 4 mDNS multicast listener on interface \"lab0\" unavailable: bind :5353: Address "
                           "already in use",
                           "lab1 0 mDNS interface \"lab1\" unavailable: no such network interface"}));

    events.clear();
    // Fails with a text of its own, so the error checked below proves that opening the listener
    // failed before any join was tried.
    browseSlots().joinWildcardInterfaces = [](UdpSocket&, const std::vector<InterfaceInfo>&,
                                              uint32_t) -> tdl::Result<int> { return tdl::fail("x"); };
    out = browseMulticastDNSWildcard(tdl::Context::background(), kInterfaces, o, nullptr);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "mDNS wildcard multicast listener unavailable: bind :5353: Address already in use");
    ASSERT_EQ(events.size(), 1u);
    // The wildcard listener serves all interfaces at once, so its note names none.
    EXPECT_EQ(events[0].interfaceName, "");
}

TEST(Discover, DevicesEventsAndMergedEmission) {
    SlotsGuard guard;
    // The first name carries a product and a hardware address. "Admin" shares its IP and should
    // join the same device, "Lost" has no IP and should be dropped, and "Late" appears only in the
    // final list.
    browseFinds({found("Tesk X1 Door (02-7b-3d-00-00-01)", "198.18.1.20", "lab0"),
                 found("Admin", "198.18.1.20", "lab0"), found("Lost", "", "lab0")},
                {found("Late", "198.18.2.30", "lab1")});
    std::vector<ServiceDiscoveryDiagnosticEvent> events;
    BrowseOptions o = collecting(events);
    std::vector<Device> emitted;
    auto out = Discover(tdl::Context::background(), kInterfaces, o, [&](const Device& d) -> tdl::Status {
        emitted.push_back(d);
        return {};
    });
    ASSERT_FALSE(out.error);
    // The device is emitted when created and again when "Admin" is merged into it. "Late" did not
    // pass through the callback, so it is not emitted but does appear in out.devices.
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].services.size(), 2u);  // the second service merged into the first device
    // Taken from the name's "(02-7b-3d-00-00-01)" and rewritten with colons and capitals; merging
    // "Admin", which has no such address, must not clear it.
    EXPECT_EQ(emitted[1].mac, "02:7B:3D:00:00:01");
    // Merging creates no second device event, and the late device adds none either.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].stage, "device_record_created");
    EXPECT_EQ(events[0].product, "X1");
    EXPECT_EQ(events[0].status, "complete");
    EXPECT_EQ(events[0].source, "mdns");
    EXPECT_EQ(events[0].backend, "packet_mdns");
    EXPECT_EQ(events[1].stage, "record_dropped");
    EXPECT_EQ(events[1].reason, "missing_ipv4_for_local_non_tesk_service");
    EXPECT_EQ(events[1].hostname, "h-Lost.local.");
    ASSERT_EQ(out.devices.size(), 2u);
    EXPECT_EQ(out.devices[1].name, "Late");

    // An emit error ends the browse with it; devices so far travel along.
    out = Discover(tdl::Context::background(), kInterfaces, o,
                   [&](const Device&) -> tdl::Status { return tdl::fail("closed"); });
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "closed");
    // The first emit fails and browseFinds stops there, so one device exists and "Admin" was never
    // reached.
    EXPECT_EQ(out.devices.size(), 1u);
}

// One responder answering for one address with many instances, each with a long name of
// control bytes and a large TXT record of "<" (both written as \u00XX, six bytes a byte).
TEST(Discover, AHostilePeerCannotMakeADeviceLineOfAMebibyte) {
    SlotsGuard guard;
    const std::string control(240, '\x01');
    const std::string angles(240, '<');
    // Eight more than a device may hold, so exactly eight must be dropped.
    const int instances = static_cast<int>(kMaxDeviceServices) + 8;
    // An ordinary device at another address, to show that the flood does not push it out.
    std::vector<Service> list{found("Office Printer", "198.18.1.21", "lab0")};
    for (int i = 0; i < instances; ++i) {
        Service s = found(control + std::to_string(i), "198.18.1.20", "lab0");
        s.Host = control + std::to_string(i) + ".local.";
        s.TXT.emplace();
        // Thirteen such services written in full would already pass a mebibyte: 13 x 60 x 240 x 6
        // = 1,123,200 bytes against 1,048,576.
        for (int k = 0; k < 60; ++k) (*s.TXT)["k" + std::to_string(k)] = angles;  // 87 KB written
        list.push_back(s);
    }
    browseFinds(list);
    std::vector<ServiceDiscoveryDiagnosticEvent> events;
    BrowseOptions o = collecting(events);
    size_t longest = 0;
    auto out = Discover(tdl::Context::background(), kInterfaces, o, [&](const Device& d) -> tdl::Status {
        tdl::Json line = tdl::Json::object();  // as the stream writes it
        line["type"] = "device";
        line["device"] = toJson(d);
        // Measured at every emit, so each growing state of the device is held to the limit and not
        // just the last one. The one added is the line's newline.
        longest = std::max(longest, tdl::dumpCompact(line).size() + 1);
        return {};
    });
    ASSERT_FALSE(out.error);
    EXPECT_LT(longest, size_t{1} << 20);
    ASSERT_EQ(out.devices.size(), 2u);  // sorted by address
    EXPECT_EQ(out.devices[1].name, "Office Printer");
    // Address .20 sorts before .21 although the printer was found first.
    const Device& flooded = out.devices[0];
    EXPECT_EQ(flooded.services.size(), kMaxDeviceServices);
    EXPECT_EQ(flooded.hostnames.size(), kMaxDeviceHostnames);
    EXPECT_EQ(flooded.services[0].name, control + "0");  // the first ones stay
    // Past a few a second the repeats come as counts in one summary.
    size_t notes = 0, dropped = 0;
    for (const auto& e : events) {
        if (e.stage == "backend_note" && e.reason == "txt_attributes_dropped") ++notes;
        if (e.stage == "record_dropped" && e.reason == "device_service_limit") ++dropped;
        if (e.reason != "repeated_diagnostics") continue;
        // std::stoul reads the digits at the start and stops at the first other character, so this
        // works only while the summary begins with its count. Adding single events and summaries
        // gives the full number, however the repeats were split.
        if (e.detail.find("(backend_note/txt_attributes_dropped)") != std::string::npos) notes += std::stoul(e.detail);
        if (e.detail.find("(record_dropped/device_service_limit)") != std::string::npos)
            dropped += std::stoul(e.detail);
    }
    EXPECT_EQ(notes, kMaxDeviceServices);  // one for each service kept
    EXPECT_EQ(dropped, static_cast<size_t>(instances) - kMaxDeviceServices);
}

namespace {
// Returns copies in the order of the events, so a result stays usable after the test clears its
// event list.
std::vector<ServiceDiscoveryDiagnosticEvent> withReason(const std::vector<ServiceDiscoveryDiagnosticEvent>& events,
                                                        const std::string& reason) {
    std::vector<ServiceDiscoveryDiagnosticEvent> out;
    for (const auto& e : events) {
        if (e.reason == reason) out.push_back(e);
    }
    return out;
}

// Numbers from 0: numberedDomains("d", 3) gives d0, d1 and d2 under wide.test., and n = 0 gives an
// empty list.
std::vector<std::string> numberedDomains(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + ".wide.test.");
    return out;
}
}  // namespace

TEST(Browse, BrowseDomainsAdvertisedAreCappedWithOneNote) {
    SlotsGuard guard;
    FakeZones z;
    z.install();
    z.search = {"corp.test", "home.test"};
    // In all 1000 + 3 + 10 = 1013 domains are advertised. Taken are 8 + 3 + 5 = 16, so 992 of the
    // first answer and 5 of the last are left, the 997 in the note.
    z.ptr["b._dns-sd._udp.corp.test."] = numberedDomains("d", 1000);
    z.ptr["lb._dns-sd._udp.corp.test."] = numberedDomains("l", 3);
    z.ptr["b._dns-sd._udp.home.test."] = numberedDomains("h", 10);
    std::vector<ServiceDiscoveryDiagnosticEvent> events;
    BrowseOptions o = collecting(events);
    o.AllowRemote = true;
    auto domains = discoverBrowseDomains(tdl::Context::background(), o);
    // 8 of the first answer, the 3 of the second, then the rest of the 16.
    ASSERT_EQ(domains.size(), kMaxBrowseDomains);
    EXPECT_EQ(domains[7], "d7.wide.test");
    EXPECT_EQ(domains[8], "l0.wide.test");
    EXPECT_EQ(domains.back(), "h4.wide.test");
    size_t discovered = 0;
    // Each comparison adds 0 or 1.
    for (const auto& e : events) discovered += e.stage == "browse_domain_discovered";
    EXPECT_EQ(discovered, kMaxBrowseDomains);
    auto left = withReason(events, "browse_domains_left");
    // What was left of different answers is counted in one note, which names the first five and
    // then stops, so its length stays bounded.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].detail,
              "997 advertised browse domains left beyond the limit of 8 per answer and 16 in all: d8.wide.test., "
              "d9.wide.test., d10.wide.test., d11.wide.test., d12.wide.test., ...");
}

namespace {
// A resolver whose every answer takes `delay`, and whose questions under never.test are
// never answered (for a minute). Its state outlives the test: a question left behind
// still holds it.
struct SlowResolver {
    // The mutex guards asked, which lookups may extend from several threads. browseDomains is read
    // without it, so tests change it between browses.
    struct State {
        std::mutex mu;
        std::vector<std::string> asked;
        std::vector<std::string> browseDomains;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    void install(std::chrono::milliseconds delay) {
        // The functions below capture this shared pointer and not the resolver itself, so a lookup
        // still asleep after the test keeps the state alive.
        auto st = state;
        auto wait = [st, delay](const std::string& name) {
            {
                // Released before the sleep; holding it for a minute would block the other lookups
                // and asked().
                std::lock_guard lock(st->mu);
                st->asked.push_back(name);
            }
            std::this_thread::sleep_for(name.find("never.test") != std::string::npos ? std::chrono::minutes(1) : delay);
        };
        browseSlots().searchDomains = [] { return std::vector<std::string>{"corp.test"}; };
        browseSlots().lookupPTR = [st, wait](const std::string& n) -> tdl::Result<std::vector<std::string>> {
            wait(n);
            // Just this one question has an answer; the others fail after their delay, so each
            // domain costs time but yields no service.
            if (n == "b._dns-sd._udp.corp.test") return st->browseDomains;
            return tdl::fail("no answer");
        };
        browseSlots().lookupSRV = [wait](const std::string& n) -> tdl::Result<std::vector<SRVTarget>> {
            wait(n);
            return tdl::fail("no answer");
        };
        browseSlots().lookupTXTStrings = [wait](const std::string& n) -> tdl::Result<std::vector<std::string>> {
            wait(n);
            return tdl::fail("no answer");
        };
        // Copies the function now in the TXT slot, so it has to follow that assignment.
        browseSlots().lookupHost = browseSlots().lookupTXTStrings;
    }
    size_t asked() {
        std::lock_guard lock(state->mu);
        return state->asked.size();
    }
};

// The steady clock does not jump when the system time is set, which would upset the limits checked
// with it.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

TEST(Browse, WideAreaBrowseKeepsItsBudget) {
    SlotsGuard guard;
    SlowResolver slow;
    slow.install(std::chrono::milliseconds(100));
    slow.state->browseDomains = {"never.test.", "slow1.test.", "slow2.test.", "slow3.test."};
    std::vector<ServiceDiscoveryDiagnosticEvent> events;
    std::mutex mu;
    BrowseOptions o = withBrowseDefaults({});
    o.Diagnostic = [&](const ServiceDiscoveryDiagnosticEvent& e) -> tdl::Status {
        std::lock_guard lock(mu);
        events.push_back(e);
        return {};
    };
    std::vector<std::string> browsed;
    auto browseEach = [&](const BrowseOptions& one) {
        // Noted before the browse starts, so a domain whose browse is cut short counts as browsed.
        browsed.push_back(one.Domain);
        (void)browseUnicastDNS(tdl::Context::background(), one, nullptr);
    };
    // The first domain never answers: its question is left behind at the budget, and the
    // other domains are left with one note naming them.
    auto start = std::chrono::steady_clock::now();
    browseAdvertisedDomains(tdl::Context::background(), o, std::chrono::milliseconds(500), browseEach);
    // Wide enough for a slow machine, yet far below the minute that the unanswered question
    // sleeps.
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(browsed, (std::vector<std::string>{"never.test"}));
    auto spent = withReason(events, "wide_area_budget_spent");
    ASSERT_EQ(spent.size(), 1u);
    EXPECT_EQ(spent[0].detail,
              "3 browse domains left unbrowsed after the 500 ms wide-area browse budget: slow1.test., slow2.test., "
              "slow3.test.");

    // Slow but answering domains: browsed one after another until the budget ends, and no
    // question asked after it.
    events.clear();
    browsed.clear();
    slow.state->browseDomains = numberedDomains("d", 1000);
    start = std::chrono::steady_clock::now();
    browseAdvertisedDomains(tdl::Context::background(), o, std::chrono::milliseconds(700), browseEach);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_GE(browsed.size(), 1u);
    // How many domains fit into 700 ms depends on the machine, so the test asks for at least one
    // and fewer than all.
    EXPECT_LT(browsed.size(), kMaxBrowseDomainsPerAnswer);  // one answer gives 8
    const size_t askedAtEnd = slow.asked();
    // Three times the answer delay, long enough for a browse that kept going to ask its next
    // question and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(slow.asked(), askedAtEnd);
    spent = withReason(events, "wide_area_budget_spent");
    ASSERT_EQ(spent.size(), 1u);
    // The expected count follows from what was really browsed: after 3 of 8 the note must begin
    // with "5 browse domains left".
    EXPECT_EQ(
        spent[0].detail.find(std::to_string(kMaxBrowseDomainsPerAnswer - browsed.size()) + " browse domains left"), 0u)
        << spent[0].detail;

    // A stop ends a question that is never answered at once, whatever the budget.
    slow.state->browseDomains = {"never.test."};
    tdl::Context ctx = tdl::Context::background();
    // Declared after ctx, so the thread is joined before the context it cancels is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ctx.cancel();
    });
    start = std::chrono::steady_clock::now();
    browseAdvertisedDomains(ctx, o, std::chrono::minutes(1),
                            [&](const BrowseOptions& one) { (void)browseUnicastDNS(ctx, one, nullptr); });
    // Budget and question both last a minute, so ending sooner than this can only come from the
    // cancel after 300 ms. The callback passes the same ctx on, so that the browse in progress
    // sees the cancel too.
    EXPECT_LT(secondsSince(start), 10.0);
}
