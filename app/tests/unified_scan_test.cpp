// The unified scan's pass loop with fake providers, the providers' helper runs against a
// stand-in helper, the stand-alone DNS-SD browse and the older streaming scan.
#include "scan/unified_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "config/ipv4.hpp"
#include "core/app.hpp"
#include "probe/neighbour_feed.hpp"
#include "scan/legacy_stream.hpp"
#include "scan/providers.hpp"
#include "test_support.hpp"

using namespace locator;
using namespace std::chrono_literals;
using locator::testing::FakeHelper;
using locator::testing::RecordingShell;

namespace {

using Strings = std::vector<std::string>;

// Waits up to 10 s for pred.
template <class Pred>
bool eventually(Pred pred) {
    // Looks before it sleeps, so a condition that already holds costs nothing. A false result
    // means 1000 looks, 10 ms apart, found nothing.
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look, for a condition that came true during the last sleep.
    return pred();
}

// Fake providers that record which ran in which pass.
struct PassLog {
    // Providers of one pass run side by side, so this guards the log. FakeScan borrows it for
    // seenInterfaces and schedulerDelay too.
    std::mutex mu;
    std::vector<Strings> passes;  // names per pass, sorted when read
    int current = 0;
    // How far ahead the scheduler's next eligible moment lay when the ARP-only fake last ran;
    // empty while that fake has not run.
    std::optional<std::chrono::steady_clock::duration> schedulerDelay;

    // Passes count from 1, since the slot used is pass - 1. The list grows as needed: a first note
    // for pass 3 leaves two empty entries before it, so a pass in which nothing ran still shows as
    // a gap.
    void note(int pass, const std::string& name) {
        std::lock_guard lock(mu);
        if (passes.size() < static_cast<size_t>(pass)) passes.resize(pass);
        passes[pass - 1].push_back(name);
    }
    // Works on a copy, so the log itself keeps the order of arrival. That order varies from run to
    // run because the providers overlap; sorting the names gives the tests something fixed to
    // compare with.
    std::vector<Strings> sorted() {
        std::lock_guard lock(mu);
        auto out = passes;
        for (auto& p : out) std::sort(p.begin(), p.end());
        return out;
    }
};

// An App wired to a recording shell and to providers that do no network work. The interface
// listing raises the pass number, the providers note themselves under it, and the listener fake
// ends the find in the chosen pass. The seams hold this object's address, so it has to stay in
// place and outlive the scan it started.
struct FakeScan {
    // Borrowed from shellPtr, which keeps the shell alive as long as this object.
    RecordingShell* shell;
    std::shared_ptr<RecordingShell> shellPtr = std::make_shared<RecordingShell>();
    App app{AppMetadata{"t", "1"}};
    PassLog log;
    // Raised by the listing and read by providers on other threads, hence atomic. It really counts
    // listings, which is the same as passes as long as each pass lists once.
    std::atomic<int> pass{0};
    // The pass in which the listener fake stops the scan. Tests that end the find some other way
    // set 99, a pass they do not reach.
    int stopInPass = 3;
    Strings seenInterfaces;
    UnifiedScanSeams seams;  // as set; a test may change some and set them again

    FakeScan() {
        shell = shellPtr.get();
        app.startup(shellPtr);
        UnifiedScanSeams& s = seams;
        // Builds a provider that logs its name under the current pass and succeeds. The name is
        // kept as a bare pointer, which is fine for the string literals passed here.
        auto fake = [this](const char* name) {
            return [this, name](const ProviderCall& c) -> tdl::Status {
                log.note(pass.load(), name);
                // Records the interfaces of the latest pass, replacing the earlier ones. The lock
                // has to end with this block: note() below takes the same mutex, which cannot be
                // locked twice by one thread.
                if (std::string(name) == "passive") {
                    std::lock_guard lock(log.mu);
                    seenInterfaces.clear();
                    for (const auto& i : c.interfaces) seenInterfaces.push_back(i.name);
                }
                // Stops the scan from inside a running pass. The fake itself still returns
                // success, so a cancelled result seen by a test does not come from this provider.
                if (std::string(name) == "passive" && pass.load() == stopInPass) app.stopActiveScan();
                // The first pass's providers share one feed, only over the local subnets.
                if (c.feed) log.note(pass.load(), std::string(name) + "+feed");
                return {};
            };
        };
        s.neighbourDiscovery = fake("neighbours");
        s.localArp = fake("localArp");
        s.activeArpProbe = fake("activeArp");
        s.passiveServiceListener = fake("passive");
        s.tcpProbe = fake("tcp");
        // The one fake that gets the scheduler as well. It notes its name before taking the lock,
        // because note() locks the same mutex, and it returns the cancellation if the scan was
        // stopped in the meantime.
        s.arpOnlyEnrichment = [this](const ProviderCall& c, ArpEnrichmentScheduler& sched) -> tdl::Status {
            log.note(pass.load(), "arpOnly");
            std::lock_guard lock(log.mu);
            log.schedulerDelay = sched.nextEligibleAt - std::chrono::steady_clock::now();
            return c.session.ensureActiveScan(c.scanID);
        };
        // Opens a pass: the number goes up before any provider of that pass runs, so their notes
        // land in the right entry. Both interfaces are reported whatever the options name, which
        // lets the tests tell the listing from the selection.
        s.listInterfaces = [this](const tdl::Context&) -> tdl::Result<ScanResult> {
            ++pass;
            ScanResult r;
            r.interfaces = {{"eth0", "10.0.0.5", "10.0.0.0/24"}, {"eth1", "10.1.0.5", "10.1.0.0/24"}};
            return r;
        };
        app.setUnifiedScanSeams(s);
    }
    // Counts the events of one type recorded so far; while a scan is still running the number can
    // grow between two calls.
    int count(const std::string& type) {
        auto types = shell->types();
        return static_cast<int>(std::count(types.begin(), types.end(), type));
    }
};

// Empty names leave the choice of interfaces to the scan, and an empty target range makes it a
// scan of the local subnets.
UnifiedScanOptions optionsFor(Strings names, std::string target = "") {
    UnifiedScanOptions o;
    o.interfaceNames = std::move(names);
    o.targetRange = std::move(target);
    return o;
}

// Three passes, the third cut short by the listener fake. The first runs five providers, each
// noted twice because it also got the feed; the later two run without a feed, and the ARP-only
// probe takes the place of the sweeps and the TCP probe.
TEST(UnifiedScan, LocalScanRunsEveryProviderFirstThenTheListeningOnes) {
    FakeScan f;
    auto r = f.app.UnifiedScan(optionsFor({"eth0"}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(tdl::isCancelled(r.error()));
    EXPECT_EQ(f.log.sorted(),
              (std::vector<Strings>{{"activeArp", "activeArp+feed", "localArp", "localArp+feed", "neighbours",
                                     "neighbours+feed", "passive", "passive+feed", "tcp", "tcp+feed"},
                                    {"arpOnly", "localArp", "passive"},
                                    {"arpOnly", "localArp", "passive"}}));
    // The value is from the last ARP-only run. The window allows five seconds for the time that
    // passes between setting the moment and the fake measuring it.
    ASSERT_TRUE(f.log.schedulerDelay);
    EXPECT_GT(*f.log.schedulerDelay, 40s);
    EXPECT_LE(*f.log.schedulerDelay, 45s);
    // Two interfaces were listed but one was named, so the providers get that one alone.
    EXPECT_EQ(f.seenInterfaces, Strings{"eth0"});
    // Every pass announces every reported interface; the stopped pass sends no list.
    EXPECT_EQ(f.count("interfaces"), 3);
    EXPECT_EQ(f.shell->payloads()[0]["interfaces"].size(), 2u);
    // Three passes ran and the third was stopped before its closing events, which leaves two of
    // each kind.
    EXPECT_EQ(f.count("diagnostic"), 2);
    EXPECT_EQ(f.count("devices"), 2);
    EXPECT_EQ(f.count("error"), 0);
}

// A named target range drops the neighbour discovery and both ARP providers. No name carries
// "+feed", so the listener and the TCP probe got no feed even in the first pass, and later passes
// have the listener alone.
TEST(UnifiedScan, ExplicitTargetsRunOnlyListenerAndProbe) {
    FakeScan f;
    auto r = f.app.UnifiedScan(optionsFor({}, "10.0.0.0/24"));
    ASSERT_FALSE(r);
    EXPECT_EQ(f.log.sorted(), (std::vector<Strings>{{"passive", "tcp"}, {"passive"}, {"passive"}}));
    // Still empty, because the ARP-only provider did not run in any pass.
    EXPECT_FALSE(f.log.schedulerDelay);
    // No interface was named, so the listener got every listed one.
    EXPECT_EQ(f.seenInterfaces, (Strings{"eth0", "eth1"}));
}

// Each case ends in the first pass with exactly one error event, which has to be the last event of
// its scan and carry that scan's id.
TEST(UnifiedScan, FailuresBecomeOneErrorEventAndStopsNone) {
    struct Case {
        const char* what;
        Strings names;
        bool tcpFails;
        const char* error;  // nullptr: no error event
    } cases[] = {
        {"provider failure beats the cancellations it caused", {"eth0"}, true, "probe failed"},
        {"no interface matches", {"wlan9"}, false, kSelectInterfaceScanMessage},
    };
    for (const auto& c : cases) {
        FakeScan f;
        f.stopInPass = 99;
        UnifiedScanSeams s = defaultUnifiedScanSeams();
        // Returns only once its context is cancelled. Four providers wait here while the TCP probe
        // fails, so the test also needs the failure of one provider to cancel the others;
        // otherwise the pass would hang and no error event would come.
        auto waitForCancel = [](const ProviderCall& call) -> tdl::Status {
            while (!call.ctx.cancelled()) std::this_thread::sleep_for(5ms);
            return tdl::fail(tdl::Error::cancelled());
        };
        s.neighbourDiscovery = s.localArp = s.activeArpProbe = s.passiveServiceListener = waitForCancel;
        // The short sleep lets the other providers settle into their wait first. They then answer
        // with cancellations, and the reported error must still be "probe failed".
        s.tcpProbe = [tcpFails = c.tcpFails](const ProviderCall&) -> tdl::Status {
            std::this_thread::sleep_for(20ms);
            if (tcpFails) return tdl::fail("probe failed");
            return {};
        };
        s.listInterfaces = [](const tdl::Context&) -> tdl::Result<ScanResult> {
            ScanResult r;
            r.interfaces = {{"eth0", "10.0.0.5", "10.0.0.0/24"}};
            return r;
        };
        f.app.setUnifiedScanSeams(s);
        // Starts in the background and returns the scan's id at once, so what follows has to be
        // waited for.
        auto id = f.app.StartUnifiedScan(optionsFor(c.names));
        ASSERT_TRUE(id) << c.what;
        ASSERT_TRUE(eventually([&] { return f.count("error") == 1; })) << c.what;
        auto events = f.shell->payloads();
        EXPECT_EQ(events.back()["error"], c.error) << c.what;
        EXPECT_EQ(events.back()["scanId"], *id) << c.what;
        // The error event may be seen a moment before the scan is marked as over, hence a second
        // wait.
        EXPECT_TRUE(eventually([&] { return !f.app.isActiveScan(*id); })) << c.what;
    }
}

// Each listing in turn names these interfaces; the last one repeats.
std::function<tdl::Result<ScanResult>(const tdl::Context&)> listings(FakeScan& f, std::vector<Strings> lists) {
    // The lists move into the closure, but f is held by reference and must outlive the scan. At
    // least one list is needed, since the index below is limited to size() - 1.
    return [&f, lists = std::move(lists)](const tdl::Context&) -> tdl::Result<ScanResult> {
        // Takes over the counting from the listing it replaces, so the other fakes still note
        // themselves under a rising number. An extra listing within a pass raises it too.
        const int n = ++f.pass;
        ScanResult r;
        // With two lists, the fifth call asks for index 4 and gets index 1, the last one.
        for (const auto& name : lists[std::min<size_t>(n - 1, lists.size() - 1)]) {
            // Every interface gets the same address and subnet, so the tests can tell them apart
            // by name alone.
            r.interfaces.push_back({name, "10.0.0.5", "10.0.0.0/24"});
        }
        return r;
    };
}

// The interfaces the listener was given, pass by pass; the scan stops after `passes`.
struct ListenerLog {
    std::mutex mu;
    // One entry for each call of the listener. A pass that waits for an interface does not call it
    // and leaves no entry.
    std::vector<Strings> used;

    // The provider returned refers to this log and to f, and both have to outlive the scan. The
    // stop counts the listener's calls, not the listings: five listings of which two were empty
    // make three calls.
    Provider provider(FakeScan& f, size_t passes) {
        return [this, &f, passes](const ProviderCall& c) -> tdl::Status {
            std::lock_guard lock(mu);
            used.emplace_back();
            for (const auto& i : c.interfaces) used.back().push_back(i.name);
            if (used.size() == passes) f.app.stopActiveScan();
            return {};
        };
    }
};

// What the page was told of missing interfaces, in order.
std::vector<tdl::Json> unavailableReports(RecordingShell& shell) {
    // An empty array in the result is a report that nothing is missing any more; an empty result
    // means the page was told nothing at all.
    std::vector<tdl::Json> out;
    for (const auto& e : shell.payloads()) {
        if (e["type"] == "progress" && e["progress"].contains("unavailableInterfaces")) {
            out.push_back(e["progress"]["unavailableInterfaces"]);
        }
    }
    return out;
}

// An interface that goes away is left out of the passes, none left makes the find wait,
// and the interface is used again once a listing shows it; the page hears of each change
// once. With no interface named, those the find has used count as wanted.
TEST(UnifiedScan, InterfacesThatGoAwayAreLeftOutUntilTheyComeBack) {
    // Both rounds expect the same outcome: named interfaces, and none named, where the first pass
    // settles what is wanted.
    for (const Strings& names : {Strings{"eth0", "eth1"}, Strings{}}) {
        FakeScan f;
        ListenerLog listener;
        // The listener runs after listings 1, 2 and 5. Listings 3 and 4 are empty, so the find
        // waits through them, and the fifth brings both interfaces back.
        f.seams.listInterfaces = listings(f, {{"eth0", "eth1"}, {"eth1"}, {}, {}, {"eth0", "eth1"}});
        // The third call of the listener belongs to the fifth listing, and that is where the find
        // is stopped.
        f.seams.passiveServiceListener = listener.provider(f, 3);
        f.app.setUnifiedScanSeams(f.seams);
        auto r = f.app.UnifiedScan(optionsFor(names));
        ASSERT_FALSE(r);
        EXPECT_TRUE(tdl::isCancelled(r.error())) << r.error().message();
        EXPECT_EQ(listener.used, (std::vector<Strings>{{"eth0", "eth1"}, {"eth1"}, {"eth0", "eth1"}}));
        // Listing 2 loses eth0, listing 3 loses eth1 as well, and listing 5 clears the report.
        // Listing 4 shows the same as listing 3 and so adds nothing.
        EXPECT_EQ(unavailableReports(*f.shell),
                  (std::vector<tdl::Json>{{"eth0"}, {"eth0", "eth1"}, tdl::Json::array()}));
        EXPECT_EQ(f.count("interfaces"), 5);  // the waiting passes list them too
        EXPECT_EQ(f.count("error"), 0);
    }
    // Finding on every interface, one that came after the first pass (a VPN's) may go
    // again without being called missing.
    FakeScan f;
    ListenerLog listener;
    // tun0 turns up in the second listing and is gone from the third. It is used while it is
    // there, and its loss is not reported.
    f.seams.listInterfaces = listings(f, {{"eth0"}, {"eth0", "tun0"}, {"eth0"}});
    f.seams.passiveServiceListener = listener.provider(f, 3);
    f.app.setUnifiedScanSeams(f.seams);
    ASSERT_FALSE(f.app.UnifiedScan(optionsFor({})));
    EXPECT_EQ(listener.used, (std::vector<Strings>{{"eth0"}, {"eth0", "tun0"}, {"eth0"}}));
    EXPECT_TRUE(unavailableReports(*f.shell).empty());
}

// A helper run that fails with "no matching interfaces found" while its interface is gone
// from a new listing is that interface going away, in the first pass as in a later one;
// with the interface still listed it is a failure and ends the find.
TEST(UnifiedScan, AHelperRunThatLosesItsInterfaceDoesNotEndTheFind) {
    struct Case {
        const char* what;
        // Compared with the number of listings made so far, so 2 means the second listing has been
        // read and no further one.
        int failingPass;  // the listing after which the ARP cache read fails
        // The entry after the failing listing is what the scan sees when it looks again: in the
        // first case, list 3 has lost eth1. The last case has a single list, which repeats, so
        // eth1 is still there.
        std::vector<Strings> lists;
        bool ends;
    } cases[] = {
        {"a later pass", 2, {{"eth0", "eth1"}, {"eth0", "eth1"}, {"eth0"}}, false},
        {"the first pass", 1, {{"eth0", "eth1"}, {"eth0"}}, false},
        {"the interface is still there", 2, {{"eth0", "eth1"}}, true},
    };
    for (const auto& c : cases) {
        FakeScan f;
        ListenerLog listener;
        std::atomic<bool> failed{false};
        f.seams.listInterfaces = listings(f, c.lists);
        f.seams.passiveServiceListener = listener.provider(f, 4);
        // Fails once, with the error text of a helper whose interface is gone. It needs eth1 among
        // its interfaces and the right listing number, and succeeds in all other calls.
        f.seams.localArp = [&f, &failed, pass = c.failingPass](const ProviderCall& call) -> tdl::Status {
            const bool onEth1 = std::any_of(call.interfaces.begin(), call.interfaces.end(),
                                            [](const InterfaceInfo& i) { return i.name == "eth1"; });
            // The exchange comes last on purpose: the flag is set only when the other two
            // conditions hold, so the assertion on it below proves that the failure really took
            // place.
            if (onEth1 && f.pass.load() == pass && !failed.exchange(true)) {
                return tdl::fail("no matching interfaces found");
            }
            return {};
        };
        f.app.setUnifiedScanSeams(f.seams);
        auto r = f.app.UnifiedScan(optionsFor({"eth0", "eth1"}));
        ASSERT_FALSE(r) << c.what;
        ASSERT_TRUE(failed) << c.what;
        // With the interface still listed, the helper's own message is the result of the find, and
        // nothing after it is left to check.
        if (c.ends) {
            EXPECT_EQ(r.error().message(), "no matching interfaces found") << c.what;
            continue;
        }
        EXPECT_TRUE(tdl::isCancelled(r.error())) << c.what << ": " << r.error().message();
        // The listener's last call got eth0 alone, so the find went on without the lost interface.
        EXPECT_EQ(listener.used.back(), Strings{"eth0"}) << c.what;
        EXPECT_EQ(unavailableReports(*f.shell), std::vector<tdl::Json>{{"eth1"}}) << c.what;
        // The later passes run as after a whole first pass (the ARP-only devices are
        // probed), and a cut first pass lets the page's initial period end.
        auto passes = f.log.sorted();
        // Looks at every entry after the first and asks for one with the ARP-only probe, without
        // fixing which: the log is numbered by listing, and the extra listing after the failure
        // shifts the numbers.
        EXPECT_TRUE(std::any_of(passes.begin() + 1, passes.end(), [](const Strings& p) {
            return std::find(p.begin(), p.end(), "arpOnly") != p.end();
        })) << c.what;
        // The failure cut the first pass short, so the event that marks the TCP probe as complete
        // has to come all the same.
        if (c.failingPass == 1) {
            auto events = f.shell->payloads();
            EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const tdl::Json& e) {
                return e["type"] == "progress" && e["progress"].value("tcpProbeComplete", false);
            })) << c.what;
        }
    }
}

// The first scan is replaced during its pause and the second is stopped by hand; neither may send
// an error, and the first may send nothing once the second has begun.
TEST(UnifiedScan, StopDuringThePauseEndsQuietlyAndANewScanReplacesTheOld) {
    FakeScan f;
    f.stopInPass = 99;
    auto first = f.app.StartUnifiedScan(optionsFor({}));
    ASSERT_TRUE(first);
    // The diagnostic comes at the end of a completed pass, so the second start falls in or near
    // the pause that follows it.
    ASSERT_TRUE(eventually([&] { return f.count("diagnostic") >= 1; }));
    auto second = f.app.StartUnifiedScan(optionsFor({}));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first + 1);
    // Waits until the second scan has sent something, so the stop below meets a running scan and
    // the order check has a place to start from.
    ASSERT_TRUE(eventually([&] {
        auto events = f.shell->payloads();
        return std::any_of(events.begin(), events.end(), [&](const tdl::Json& e) { return e["scanId"] == *second; });
    }));
    f.app.stopActiveScan();
    std::this_thread::sleep_for(1200ms);  // longer than a pause: another pass would show
    auto events = f.shell->payloads();
    auto after = events.size();
    // A second stretch of silence: the number of events must not change during it, which shows
    // that no pass is still running or starting.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(f.shell->payloads().size(), after);
    EXPECT_EQ(f.count("error"), 0);
    // Nothing of the first scan follows the second one's first event.
    auto firstOfSecond =
        std::find_if(events.begin(), events.end(), [&](const tdl::Json& e) { return e["scanId"] == *second; });
    // Checks from the second scan's first event to the end of the snapshot, so a late event of the
    // replaced scan anywhere in between fails the test.
    EXPECT_TRUE(std::none_of(firstOfSecond, events.end(), [&](const tdl::Json& e) { return e["scanId"] == *first; }));
}

// ---- providers against a stand-in helper ----------------------------------------

// Logs its arguments; in a listener run prints a device and a diagnostic.
const char* kLoggingHelper = R"(log
[--no-arp] out {"type":"device","device":{"ip":"10.0.0.20","mac":"02:7B:3D:00:00:01","interfaceName":"eth0","services":[{"name":"A","type":"_http._tcp","ip":"10.0.0.20"}]}}\n
[--no-arp] out {"type":"serviceDiscoveryDiagnostic","diagnostic":{"stage":"packet_received","n":[1]}}\n
[--active-probe] out {"type":"device","device":{"ip":"10.0.0.30","mac":"02:7B:3D:00:00:02"}}\n
[--browse-domains] out {"type":"device","device":{"ip":"10.9.0.7","source":"dns_sd","interfaceName":"eth0","services":[{"name":"W","type":"_http._tcp","ip":"10.9.0.7"}]}}\n)";

// On the heap because a FakeHelper can be neither copied nor moved. The caller has to keep the
// result: its destructor clears the path resolver and removes the scratch directory with the call
// log.
std::unique_ptr<FakeHelper> loggingHelper() { return std::make_unique<FakeHelper>(kLoggingHelper); }

TEST(Providers, PassiveListenerRunsFourTimesPerTypeWithItsDomain) {
    // With the local domain the first run of a type also browses the advertised wide-area
    // domains, whose services are filed as unicast DNS-SD.
    struct Case {
        const char* domain;
        // The sources expected in the store, in snapshot order.
        Strings sources;
        // Added to each of the four runs, while firstRunArgs is added to the first one alone.
        const char* domainArgs;
        const char* firstRunArgs;
    } cases[] = {{"Local", {"passive_service", "dns_sd"}, "", " --browse-domains"},
                 {" lab.test ", {"dns_sd"}, " --service-domain lab.test", ""}};
    for (const auto& c : cases) {
        // A new helper for each case, so its call log starts empty.
        auto h = loggingHelper();
        auto shell = std::make_shared<RecordingShell>();
        App app(AppMetadata{"t", "1"});
        app.startup(shell);
        auto [id, ctx] = app.beginScan();
        ScanSettings settings = defaultScanSettings();
        // One service type gives one group of four runs, which keeps the expected calls and the
        // run time small.
        settings.advancedDnsSd.serviceTypes = {"_http._tcp"};
        settings.advancedDnsSd.domain = c.domain;
        auto store = newEvidenceStore();
        auto start = std::chrono::steady_clock::now();
        auto r =
            runPassiveServiceListenerProvider(app, ctx, id, {{"eth0", "10.0.0.5", "10.0.0.0/24"}}, store, settings);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r) << r.error().message();
        // Timeout and listener mode come from the settings, so a changed default does not break
        // the test. The domain shows the clean-up: " lab.test " is passed on without its spaces,
        // and "Local" counts as the local domain despite its capital and adds no argument.
        const std::string expected = "stream --interface eth0 --no-arp --service-type _http._tcp --mdns-timeout-ms " +
                                     std::to_string(settings.advancedDnsSd.timeoutMs) + " --mdns-listener-mode " +
                                     settings.mdnsListenerMode + c.domainArgs;
        Strings calls(4, expected);
        calls[0] += c.firstRunArgs;
        EXPECT_EQ(h->calls(), calls) << c.domain;
        // Three pauses of 350 ms make 1050 ms the least the group can take.
        EXPECT_GE(took, 3 * 350ms);  // three pauses inside the group of four
        Strings sources;
        for (const auto& record : store->snapshot()) sources.push_back(record.source);
        // Each of the four runs prints the same device, yet it appears once for its source: the
        // store merges repeated evidence.
        EXPECT_EQ(sources, c.sources);
        auto events = shell->payloads();
        ASSERT_GE(events.size(), 4u);
        auto diagnostic = std::find_if(events.begin(), events.end(),
                                       [](const tdl::Json& e) { return e["type"] == "serviceDiscoveryDiagnostic"; });
        ASSERT_NE(diagnostic, events.end());
        // The diagnostic reaches the page with the content the helper printed, the nested array
        // included.
        EXPECT_EQ((*diagnostic)["diagnostic"], tdl::Json::parse(R"({"stage":"packet_received","n":[1]})"));
        EXPECT_NE(std::find(shell->types().begin(), shell->types().end(), "devices"), shell->types().end());
    }
    ScanSettings spaced = defaultScanSettings();
    // A space inside the domain cannot be trimmed away, so the provider refuses it with its own
    // message before any helper run.
    spaced.advancedDnsSd.domain = "my lab";
    auto h = loggingHelper();
    App app(AppMetadata{"t", "1"});
    auto [id, ctx] = app.beginScan();
    auto r = runPassiveServiceListenerProvider(app, ctx, id, {{"eth0", "10.0.0.5", "10.0.0.0/24"}}, newEvidenceStore(),
                                               spaced);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kDnsDomainSpacesMessage);
    EXPECT_TRUE(h->calls().empty());
}

// Advertised wide-area domains do not depend on the interface, so browsing them once is enough: of
// all the runs on two interfaces, a single one, on eth0, carries the flag.
TEST(Providers, PassiveListenerBrowsesAdvertisedDomainsOnOneInterface) {
    auto h = loggingHelper();
    App app(AppMetadata{"t", "1"});
    auto [id, ctx] = app.beginScan();
    ScanSettings settings = defaultScanSettings();
    settings.advancedDnsSd.serviceTypes = {"_http._tcp"};
    auto r = runPassiveServiceListenerProvider(
        app, ctx, id, {{"eth0", "10.0.0.5", "10.0.0.0/24"}, {"eth1", "10.1.0.5", "10.1.0.0/24"}}, newEvidenceStore(),
        settings);
    ASSERT_TRUE(r) << r.error().message();
    Strings wide;
    for (const auto& call : h->calls()) {
        // 23 characters are exactly "stream --interface eth0", which is enough to show the
        // interface of the run.
        if (call.find("--browse-domains") != std::string::npos) wide.push_back(call.substr(0, 23));
    }
    EXPECT_EQ(wide, Strings{"stream --interface eth0"});
}

// The sweep leaves out addresses that service discovery has already found on the same interface,
// both a record's own address and those in its service records.
TEST(Providers, ActiveProbeSkipsWhatServiceDiscoveryFound) {
    auto h = loggingHelper();
    App app(AppMetadata{"t", "1"});
    auto [id, ctx] = app.beginScan();
    ScanSettings in = defaultScanSettings();
    in.scope = "22";
    in.officeSafeMode = true;
    // Five ports are asked for and office-safe mode keeps the first four, so 443 is missing from
    // the expected arguments.
    in.ports = {21, 22, 23, 80, 443};
    in.mdnsDiscoveryWaitSeconds = 1;
    ScanSettings settings = normalizeScanSettings(in);
    auto store = newEvidenceStore();
    EvidenceRecord seen;
    seen.source = "passive_service";
    seen.interfaceName = "eth0";
    seen.ip = "10.0.0.9";
    // The spaces around the service's address are deliberate; it has to appear trimmed in the
    // exclusion list.
    seen.serviceRecords = {ServiceRecord{"A", "_http._tcp", "local", "a.local", " 10.0.0.10 ", 80, {}, "", ""}};
    // Evidence from eth1, which is not swept here, so its address must not turn up in any run's
    // exclusions.
    EvidenceRecord elsewhere = seen;
    elsewhere.interfaceName = "eth1";
    elsewhere.ip = "10.1.0.7";
    elsewhere.serviceRecords.clear();
    (void)store->add({seen, elsewhere});
    std::vector<InterfaceInfo> ifaces = {{"eth0", "10.0.0.5", "10.0.0.0/24"}, {"eth2", "10.2.0.5", "10.2.0.0/24"}};
    auto r = runActiveArpProbeProvider(app, ctx, id, ifaces, "", settings, store);
    ASSERT_TRUE(r) << r.error().message();
    const std::string common = " --active-probe --prefix-length 22 --target-ip ";
    // The request rate is read from the effective profile, since that is the rate the scan really
    // uses and it can differ from the one in the settings.
    auto tail = " --timeout-ms " + std::to_string(settings.timeoutMs) + " --concurrency " +
                std::to_string(settings.concurrency) + " --requests-per-second " +
                std::to_string(effectiveScanProfile(settings).requestsPerSecond) +
                " --active-probe-ports 21,22,23,80 --no-mdns";
    EXPECT_EQ(h->calls(),
              (Strings{"stream --interface eth0" + common + "10.0.0.5" + tail + " --exclude-ips 10.0.0.10,10.0.0.9",
                       "stream --interface eth2" + common + "10.2.0.5" + tail}));
    EXPECT_EQ(store->size(), 3u);

    // Named targets leave the sweep to the TCP probe: no wait, no run.
    auto h2 = loggingHelper();
    // The newer helper has replaced the first one's path resolver, so a run started here would
    // show in h2's log.
    EXPECT_TRUE(runActiveArpProbeProvider(app, ctx, id, ifaces, "10.0.0.0/24", settings, store));
    EXPECT_TRUE(h2->calls().empty());
}

// The neighbour discovery asks each interface's own subnet when it is wider than the
// scope (at most a /20), one interface after another at the office-safe rate, files what
// answers as ARP evidence and tells the feed; after it the ARP sweep leaves out what it asked.
TEST(Providers, NeighbourDiscoveryAsksTheWholeSubnetAndTheSweepLeavesItOut) {
    // Only the run with exactly these arguments gets an answer, so eth0 has a neighbour and the
    // other two interfaces stay silent.
    FakeHelper h(
        "log\n"
        R"([--neighbour-discovery --neighbour-rate 100 --prefix-length 22 --target-ip 10.0.0.5 ] out {"type":"device","device":{"interfaceName":"eth0","ip":"10.0.2.30","mac":"02:7B:3D:00:00:02"}}\n)");
    auto shell = std::make_shared<RecordingShell>();
    App app(AppMetadata{"t", "1"});
    app.startup(shell);
    auto [id, ctx] = app.beginScan();
    ScanSettings in = defaultScanSettings();
    in.officeSafeMode = true;
    in.neighbourDiscoveryRate = 400;  // more than office-safe mode allows
    in.mdnsDiscoveryWaitSeconds = 1;
    const ScanSettings settings = normalizeScanSettings(in);
    // Three widths for the prefix rule: /22 is asked as it is, /16 is cut to /20, and /25 is
    // widened to the scope's /24.
    std::vector<InterfaceInfo> ifaces = {
        {"eth0", "10.0.0.5", "10.0.0.0/22"}, {"eth1", "10.1.0.5", "10.1.0.0/16"}, {"eth2", "10.2.0.5", "10.2.0.0/25"}};
    auto store = newEvidenceStore();
    NeighbourFeed feed;
    std::vector<std::string> heard;
    auto sub = feed.subscribe([&](const Neighbour& n) { heard.push_back(n.interfaceName + " " + n.ip + " " + n.mac); });

    auto r = runNeighbourDiscoveryProvider(app, ctx, id, ifaces, "", settings, store, feed);
    ASSERT_TRUE(r) << r.error().message();
    const std::string tail = " --no-mdns --no-arp";
    EXPECT_EQ(h.calls(),
              (Strings{"stream --interface eth0 --neighbour-discovery --neighbour-rate 100 --prefix-length 22 "
                       "--target-ip 10.0.0.5" +
                           tail,
                       "stream --interface eth1 --neighbour-discovery --neighbour-rate 100 --prefix-length 20 "
                       "--target-ip 10.1.0.5" +
                           tail,
                       "stream --interface eth2 --neighbour-discovery --neighbour-rate 100 --prefix-length 24 "
                       "--target-ip 10.2.0.5" +
                           tail}));
    ASSERT_EQ(store->size(), 1u);
    EXPECT_EQ(store->snapshot()[0].source, "arp_cache");
    EXPECT_EQ(heard, Strings{"eth0 10.0.2.30 02:7B:3D:00:00:02"});
    EXPECT_TRUE(feed.discoveryFinished());
    for (auto [iface, ip, asked] : {std::tuple{"eth0", "10.0.0.1", true},
                                    {"eth0", "10.0.3.254", true},
                                    {"eth0", "10.0.4.1", false},
                                    {"eth1", "10.1.15.254", true},
                                    {"eth1", "10.1.16.1", false},
                                    {"eth1", "10.0.0.1", false},
                                    {"eth2", "10.2.0.126", true},  // off its link: the helper never asks it
                                    {"eth2", "10.2.0.129", false}}) {
        EXPECT_EQ(feed.wasAsked(iface, ipToNumber(ip)), asked) << iface << " " << ip;
    }
    std::vector<tdl::Json> progress, facts;
    for (const auto& e : shell->payloads()) {
        if (e["type"] == "progress") progress.push_back(e["progress"]);
        if (e["type"] == "scanHealth") facts.push_back(e["summary"]);
    }
    // The interfaces where nothing answered, as soon as they were asked.
    EXPECT_EQ(facts, (std::vector<tdl::Json>{{{"fact", "no_neighbours"}, {"interfaceName", "eth1"}},
                                             {{"fact", "no_neighbours"}, {"interfaceName", "eth2"}}}));
    ASSERT_GE(progress.size(), 2u);
    // The host counts of the prefixes used: 1022 in a /22, 4094 in a /20 and 254 in a /24, 5370
    // together. The total stands from the first event, before any interface is asked.
    EXPECT_EQ(progress.front(), (tdl::Json{{"completed", 0}, {"total", 1022 + 4094 + 254}, {"phase", "neighbours"}}));
    EXPECT_EQ(progress.back()["completed"], 1022 + 4094 + 254);

    // The sweep, after its wait, leaves out every address the discovery asked on eth0.
    auto sweep = loggingHelper();
    // Given the same feed, the sweep of eth0 covers the scope's /24, which lies wholly inside the
    // /22 already asked.
    ASSERT_TRUE(runActiveArpProbeProvider(app, ctx, id, {ifaces[0]}, "", settings, store, &feed));
    ASSERT_EQ(sweep->calls().size(), 1u);
    const std::string call = sweep->calls()[0];
    // The space at the end keeps the search from matching a longer address such as 10.0.0.50.
    EXPECT_NE(call.find(" --prefix-length 24 --target-ip 10.0.0.5 "), std::string::npos) << call;
    // Sorted as text again: .1, .10 and .100 lead the list, and .99 stands near its end.
    EXPECT_NE(call.find(" --exclude-ips 10.0.0.1,10.0.0.10,10.0.0.100,"), std::string::npos) << call;
    EXPECT_NE(call.find(",10.0.0.99"), std::string::npos) << call;
    const auto after = shell->payloads();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const tdl::Json& e) { return e["type"] == "scanHealth"; }),
              2);  // the sweep says nothing the discovery said

    // A failed discovery still ends the feed's wait, and asked nothing.
    FakeHelper failing("err it broke\nexit 1");
    // A new feed, because the first one is already finished and remembers its ranges.
    NeighbourFeed other;
    EXPECT_FALSE(runNeighbourDiscoveryProvider(app, ctx, id, ifaces, "", settings, store, other));
    EXPECT_TRUE(other.discoveryFinished());
    EXPECT_FALSE(other.wasAsked("eth0", ipToNumber("10.0.0.1")));
}

// An interface whose sweep leaves no neighbour, where service discovery found nothing
// either, is a health fact; one with neighbours, or with announced devices, is not.
TEST(Providers, ActiveProbeReportsAnInterfaceWithoutNeighbours) {
    // The helper answers on eth0 alone. eth2 is just as silent as eth1 but has an announced device
    // in the store, so eth1 is the one interface left to report.
    FakeHelper h(
        R"([--interface eth0 ] out {"type":"device","device":{"ip":"10.0.0.30","mac":"02:7B:3D:00:00:02"}}\n)");
    auto shell = std::make_shared<RecordingShell>();
    App app(AppMetadata{"t", "1"});
    app.startup(shell);
    auto [id, ctx] = app.beginScan();
    ScanSettings in = defaultScanSettings();
    in.mdnsDiscoveryWaitSeconds = 1;
    auto store = newEvidenceStore();
    EvidenceRecord announced;
    announced.source = "passive_service";
    announced.interfaceName = "eth2";
    announced.ip = "10.2.0.9";
    (void)store->add({announced});
    std::vector<InterfaceInfo> ifaces = {
        {"eth0", "10.0.0.5", "10.0.0.0/24"}, {"eth1", "10.1.0.5", "10.1.0.0/24"}, {"eth2", "10.2.0.5", "10.2.0.0/24"}};
    auto r = runActiveArpProbeProvider(app, ctx, id, ifaces, "", normalizeScanSettings(in), store);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<tdl::Json> facts;
    for (const auto& e : shell->payloads()) {
        if (e.value("type", "") == "scanHealth") facts.push_back(e["summary"]);
    }
    EXPECT_EQ(facts, (std::vector<tdl::Json>{{{"fact", "no_neighbours"}, {"interfaceName", "eth1"}}}));
}

// The stand-alone browse first lists the interfaces with a helper run of its own, then starts a
// scan run for each selected one.
TEST(Providers, AdvancedDnsSdBrowsesEachSelectedInterface) {
    FakeHelper h(R"(log
[interfaces] out {"interfaces":[{"name":"eth0","ip":"10.0.0.5","cidr":"10.0.0.0/24"},{"name":"eth1","ip":"10.1.0.5","cidr":"10.1.0.0/24"}],"devices":[]}
[scan] out {"interfaces":[],"devices":[{"ip":"10.0.0.20","mac":"02:7B:3D:00:00:01","name":"printer-01"}]})");
    App app(AppMetadata{"t", "1"});
    AdvancedDnsSdRequest req;
    req.interfaceNames = {"eth1"};
    req.domain = " lab.test ";
    req.serviceType = "_http._tcp";
    auto r = RunAdvancedDnsSd(app, req);
    ASSERT_TRUE(r) << r.error().message();
    // The scan run prints an empty interface list, so these two come from the listing and include
    // the one not selected.
    EXPECT_EQ(r->interfaces.size(), 2u);
    ASSERT_EQ(r->devices.size(), 1u);
    // The helper named no source for this device; the browse fills it in.
    EXPECT_EQ(r->devices[0].source, "dns_sd");
    auto settings = normalizeScanSettings(ScanSettings{});
    EXPECT_EQ(h.calls(), (Strings{"interfaces",
                                  "scan --interface eth1 --no-arp --service-type _http._tcp "
                                  "--mdns-timeout-ms " +
                                      std::to_string(settings.advancedDnsSd.timeoutMs) + " --mdns-listener-mode " +
                                      settings.mdnsListenerMode + " --service-domain lab.test"}));

    // Domain and service type are still valid here, so the interface name is the one thing wrong.
    req.interfaceNames = {"wlan9"};
    EXPECT_EQ(RunAdvancedDnsSd(app, req).error().message(), kSelectInterfaceDnsSdMessage);
    // The unknown interface is left in place, yet the expected message is about the fields, so
    // they are checked before the interface. With both fields wrong, both sentences come in one
    // message.
    req.domain = "";
    req.serviceType = "http";
    EXPECT_EQ(RunAdvancedDnsSd(app, req).error().message(),
              "DNS domain is required. Service type must look like _http._tcp or _printer._udp.");
}

// ---- the older streaming scan ----------------------------------------------------

TEST(LegacyStream, ArgumentsPerMode) {
    const ScannerCommand stream("stream");
    struct Case {
        ScanOptions options;
        ScannerCommand base;
        Strings expected;
    } cases[] = {
        {{true, 23, false, "active", " 10.0.0.5 ", "", ""},
         ScannerCommand("stream").interface("eth0"),
         {"stream", "--interface", "eth0", "--no-mdns", "--active-probe", "--prefix-length", "23", "--target-ip",
          "10.0.0.5", "--timeout-ms", "750", "--concurrency", "16"}},
        {{false, 0, false, "dnsSd", "", "", "local"},
         ScannerCommand("stream").all(),
         {"stream", "--all", "--no-arp", "--service-domain", "local"}},
        {{false, 0, false, "dnsSd", "", " _ipp._tcp ", ""},
         stream,
         {"stream", "--no-arp", "--service-type", "_ipp._tcp"}},
        {{false, 0, true, "Active", "", "", ""}, stream, {"stream"}},
        {{false, 0, false, "cache", "", "", ""}, stream, {"stream", "--no-mdns"}},
        {{false, 0, false, "mdns", "", "", ""}, stream, {"stream", "--no-arp"}},
        {{false, -1, false, "active", "", "", ""}, stream, {"stream", "--no-mdns", "--active-probe"}},
    };
    // The mode is printed on a mismatch, to tell which case failed.
    for (const auto& c : cases) EXPECT_EQ(streamArgs(c.base, c.options).args(), c.expected) << c.options.mode;
}

TEST(LegacyStream, RunsInSequenceAndEndsWithDoneOrError) {
    // eth1's run fails; the device line is passed on exactly as printed.
    FakeHelper h(R"(log
[eth1] err no such interface\n
[eth1] exit 1
out {"type":"device","device":{"ip":"10.0.0.20","extra":{"k":[1]}}}\n)");
    auto shell = std::make_shared<RecordingShell>();
    App app(AppMetadata{"t", "1"});
    app.startup(shell);

    // The names are cleaned first: " eth0 " is trimmed, the empty one dropped and the second eth0
    // left out, so four entries make two runs.
    auto id = app.StartStreamingScan({" eth0 ", "", "eth0", "eth2"}, ScanOptions{});
    // The check for an empty list has to come first, since back() on an empty vector is undefined.
    ASSERT_TRUE(eventually([&] { return !shell->types().empty() && shell->types().back() == "done"; }));
    EXPECT_EQ(h.calls(), (Strings{"stream --interface eth0", "stream --interface eth2"}));
    auto events = shell->payloads();
    // One device event from each of the two runs, then "done".
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["device"], tdl::Json::parse(R"({"ip":"10.0.0.20","extra":{"k":[1]}})"));
    EXPECT_EQ(events[0]["scanId"], id);
    // Checked without waiting, so the scan has to be over by the time its "done" can be seen.
    EXPECT_FALSE(app.isActiveScan(id));

    auto id2 = app.StartStreamingScan({"eth1", "eth0"}, ScanOptions{});
    // The last event so far is the first scan's "done", so the list is not empty and "error" can
    // only come from this scan.
    ASSERT_TRUE(eventually([&] { return shell->types().back() == "error"; }));
    // What the helper wrote as its error becomes the message, without the line break at its end.
    EXPECT_EQ(shell->payloads().back()["error"], "no such interface");
    EXPECT_EQ(shell->payloads().back()["scanId"], id2);
    EXPECT_EQ(h.calls().back(), "stream --interface eth1");  // eth0 never ran
}

}  // namespace
