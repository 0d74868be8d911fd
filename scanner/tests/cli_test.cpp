/*
 * Runs the command line inside the test process and checks its exit code, standard output and
 * standard error. runWith builds an Engine on a FakeWorld, whose interfaces, ARP entries and
 * errors stand in for the machine, and passes it to cli::run with writers that collect text. A
 * test may change the same world between two runs to compare their results. The expected codes are
 * 2 for wrong usage, 1 for a run that failed and 0 for success. The LineWriter tests at the end
 * use writers that block or fail to check queueing, order and error handling between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/run.hpp"
#include "fake_platform.hpp"

using namespace scanner;
using scanner::testing::FakeWorld;

namespace {
struct RunResult {
    int code;
    std::string out;
    std::string err;
};

// Takes the world by reference, so that a test can read back what the run recorded in it, such as
// phases. Each call has a new engine and empty writers, so no output carries over.
RunResult runWith(FakeWorld& w, std::vector<std::string> args) {
    cli::StringWriter out, err;
    Engine engine(w.platform());
    int code = cli::run(args, out, err, engine);
    return {code, out.text(), err.text()};
}

FakeWorld oneInterface() { return FakeWorld{.interfaces = {{"en0", "192.168.1.10", "192.168.1.0/24"}}}; }

// The newline at the end of the text adds no further entry, while a blank line inside stays as an
// empty string: "a\n\nb\n" gives three entries.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Refuses every write with one fixed text, which the tests then look for in the errors passed on.
class FailingWriter : public cli::Writer {
public:
    tdl::Status write(std::string_view) override { return tdl::fail("write /dev/stdout: Broken pipe"); }
};
}  // namespace

TEST(Cli, UsageErrorsAndTheirMessages) {
    const std::string usage = cli::usageText();
    // One message answers several mistakes: neither flag given, both given, --all=false, which
    // counts as not given, and flags after "--" or a plain word, which are no longer read as
    // flags.
    const std::string exactlyOne = "provide exactly one of --all or --interface\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // exact standard error, or a prefix when prefixOnly
        bool prefixOnly = false;
    } cases[] = {
        {{}, 2, usage},
        {{"bogus"}, 2, "unknown command \"bogus\"\n" + usage},
        {{"scan"}, 2, exactlyOne},
        {{"scan", "--all", "--interface", "en0"}, 2, exactlyOne},
        {{"scan", "x", "--all"}, 2, exactlyOne},  // a non-flag ends flag parsing
        {{"stream", "--", "--all"}, 2, exactlyOne},
        {{"scan", "--all", "--mdns-listener-mode", "multicast"},
         2,
         "invalid --mdns-listener-mode value \"multicast\"; use legacy or wildcard\n"},
        {{"scan", "--all", "--nope"}, 2, "flag provided but not defined: -nope\nUsage of scan:\n", true},
        {{"scan", "--all", "--timeout-ms", "abc"},
         2,
         "invalid value \"abc\" for flag -timeout-ms: parse error\n",
         true},
        {{"scan", "--all", "--timeout-ms=99999999999999999999"},
         2,
         "invalid value \"99999999999999999999\" for flag -timeout-ms: value out of range\n",
         true},
        {{"scan", "--all", "--interface"}, 2, "flag needs an argument: -interface\n", true},
        {{"scan", "--all=maybe"}, 2, "invalid boolean value \"maybe\" for -all: parse error\n", true},
        {{"scan", "---all"}, 2, "bad flag syntax: ---all\n", true},
        {{"stream", "--all", "-h"}, 2, "Usage of stream:\n", true},
        {{"scan", "--all=false"}, 2, exactlyOne},
        {{"stream", "--all", "--neighbour-rate", "fast"},
         2,
         "invalid value \"fast\" for flag -neighbour-rate: parse error\n",
         true},
        {{"scan", "--all", "--neighbour-rate=99999999999999999999"},
         2,
         "invalid value \"99999999999999999999\" for flag -neighbour-rate: value out of range\n",
         true},
        {{"stream", "--all", "--neighbour-discovery=soon"},
         2,
         "invalid boolean value \"soon\" for -neighbour-discovery: parse error\n",
         true},
    };
    // The cases also fix how values are refused: "abc" is a parse error, while twenty nines are a
    // number too large for 64 bits and so out of range. Messages show a flag with one dash however
    // many were typed, except for the syntax error, which repeats the argument.
    for (const auto& c : cases) {
        FakeWorld w = oneInterface();
        auto r = runWith(w, c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(r.code, c.code) << label;
        // These errors are followed by the list of flags, which would make the exact text long and
        // tie it to every flag; the list has a test of its own.
        if (c.prefixOnly) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << label;
        } else {
            EXPECT_EQ(r.err, c.err) << label;
        }
        // Nothing may reach standard output on a usage error, since callers read that stream as
        // the result.
        EXPECT_EQ(r.out, "") << label;
    }
}

// Help for a subcommand goes to standard error with code 2, unlike the program's own help, which
// goes to standard output with code 0. Text defaults are quoted, numbers are not, and a switch
// that is off by default shows none.
TEST(Cli, FlagListNamesEveryFlagWithItsDefault) {
    FakeWorld w = oneInterface();
    auto r = runWith(w, {"scan", "-help"});
    EXPECT_EQ(r.code, 2);
    for (const char* s :
         {"  -active-probe-ports string\n    \tcomma-separated TCP ports used by active probe ARP warm-up (default "
          "\"80,443\")",
          "  -timeout-ms int\n    \tTCP probe timeout per host (default 250)",
          "  -mdns-listener-mode string\n    \tmDNS listener mode: legacy or wildcard (default \"legacy\")",
          "  -no-arp\n    \tdisable local ARP cache reading\n",
          "  -neighbour-discovery\n    \task every address of the range once, reporting neighbours as they resolve\n",
          "  -neighbour-rate int\n    \tneighbour discovery questions sent per second; below 1 means the default, at "
          "most 10000 (default 200)\n"}) {
        EXPECT_NE(r.err.find(s), std::string::npos) << s;
    }
}

TEST(Cli, HelpGoesToStandardOutput) {
    for (const char* h : {"-h", "help", "--help"}) {
        FakeWorld w = oneInterface();
        auto r = runWith(w, {h});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, cli::usageText());
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(lines(cli::usageText()).size(), 25u);
    EXPECT_EQ(lines(cli::usageText())[6], "");
}

TEST(Cli, FlagSyntaxForms) {
    FakeWorld w = oneInterface();
    cli::StringWriter err;
    // One call covers the accepted spellings: one dash or two, a value after "=" or as the next
    // argument, and "-5" taken as a value although it starts with a dash. "--no-arp=0" means
    // false. The word "rest" ends the flags, so the --all behind it has no effect.
    auto p = cli::parseScannerOptions(
        "scan",
        {"-interface=en0", "--timeout-ms", "-5", "-active-probe", "--no-mdns=true", "--no-arp=0",
         "--active-probe-ports", "22, ,x,443", "--exclude-ips=", "--mdns-listener-mode", " Wildcard ", "rest", "--all"},
        err);
    ASSERT_EQ(p.exitCode, 0) << err.text();
    EXPECT_EQ(p.options.InterfaceName, "en0");
    EXPECT_EQ(p.options.Timeout, Millis(-5));  // the engine applies the default later
    EXPECT_TRUE(p.options.ActiveProbe);
    EXPECT_TRUE(p.options.DisableMDNS);
    EXPECT_FALSE(p.options.DisableARP);
    EXPECT_FALSE(p.options.All);
    // From "22, ,x,443" the blank and the non-number are skipped without an error.
    EXPECT_EQ(p.options.ActiveProbePorts, (std::vector<long long>{22, 443}));
    // An empty value gives a list with one empty string, not an empty list, so code that reads the
    // list has to cope with a blank entry.
    EXPECT_EQ(p.options.ExcludedIPs, std::vector<std::string>{""});
    // The mode is trimmed and put in lower case before it is checked and stored.
    EXPECT_EQ(p.options.MDNSListenerMode, "wildcard");
    EXPECT_FALSE(p.options.NeighbourDiscovery);
    EXPECT_EQ(p.options.NeighbourRate, 200);

    for (const auto& [rate, want] :
         std::vector<std::pair<std::string, long long>>{{"400", 400}, {"0", 0}, {"-3", -3}, {"1000000", 1000000}}) {
        auto n = cli::parseScannerOptions(
            "stream", {"--interface", "en0", "--neighbour-discovery", "--neighbour-rate", rate}, err);
        ASSERT_EQ(n.exitCode, 0) << err.text();
        EXPECT_TRUE(n.options.NeighbourDiscovery);
        EXPECT_EQ(n.options.NeighbourRate, want) << "the engine applies the default and the cap later";
    }
}

TEST(Cli, InterfacesDocument) {
    FakeWorld w;
    w.interfaces = {{"en0", "192.168.1.10", "192.168.1.0/24"}};
    // This command ignores further arguments; even an unknown flag is no error.
    auto r = runWith(w, {"interfaces", "--whatever", "extra"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "{\n"
              "  \"interfaces\": [\n"
              "    {\n"
              "      \"name\": \"en0\",\n"
              "      \"ip\": \"192.168.1.10\",\n"
              "      \"cidr\": \"192.168.1.0/24\"\n"
              "    }\n"
              "  ],\n"
              "  \"devices\": []\n"
              "}\n");
    w.interfacesError = "list interfaces: Operation not permitted";
    r = runWith(w, {"interfaces"});
    // When the list cannot be read, the error is all that is printed; no half or empty document
    // comes before it.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "list interfaces: Operation not permitted\n");
}

TEST(Cli, ScanDocumentEscapesMarkupAndKeepsEmptyLists) {
    FakeWorld w = oneInterface();
    auto r = runWith(w, {"scan", "--interface", "en0"});
    EXPECT_EQ(r.code, 0);
    // An empty list must be written as [], neither left out nor null.
    EXPECT_NE(r.out.find("\"devices\": []"), std::string::npos);

    w.arp = {{"<b>&co</b>", "192.168.1.20", "AA:BB:CC:00:00:01", "en0", ""}};
    r = runWith(w, {"scan", "--interface", "en0", "--no-mdns"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\"name\": \"\\u003cb\\u003e\\u0026co\\u003c/b\\u003e\""), std::string::npos) << r.out;
    auto doc = nlohmann::json::parse(r.out);
    const auto& d = doc["devices"][0];
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // nlohmann::json sorts keys; check presence and omission here, order in the model test.
    EXPECT_EQ(d["source"], "local_arp");
    // Services are the exception to the rule for empty lists: a device without any has no such
    // key.
    EXPECT_FALSE(d.contains("services"));
    EXPECT_EQ(d["hostnames"], nlohmann::json::array({"<b>&co</b>"}));
}

// The text is compared as a whole, so moving, adding or dropping a key fails the test. Empty
// strings are written out, while the empty service list is omitted.
TEST(Cli, DeviceKeysInContractOrder) {
    Device d;
    d.name = "n";
    d.hostnames = {"h"};
    d.sources = {"local_arp"};
    std::string text = tdl::dumpCompact(toJson(d));
    EXPECT_EQ(text,
              "{\"name\":\"n\",\"product\":\"\",\"vendor\":\"\",\"interfaceName\":\"\",\"subnet\":\"\","
              "\"ip\":\"\",\"mac\":\"\",\"oui\":\"\",\"hostnames\":[\"h\"],\"primaryHostname\":\"\","
              "\"source\":\"\",\"sources\":[\"local_arp\"],\"confidence\":\"\",\"status\":\"\"}");
}

TEST(Cli, StreamLinesAndDoneCount) {
    FakeWorld w = oneInterface();
    auto r = runWith(w, {"stream", "--interface", "en0"});
    EXPECT_EQ(r.code, 0);
    auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[0],
              "{\"type\":\"interfaces\",\"interfaces\":[{\"name\":\"en0\",\"ip\":\"192.168.1.10\","
              "\"cidr\":\"192.168.1.0/24\"}]}");
    // With no devices the closing line leaves the count out and does not write 0.
    EXPECT_EQ(ls[1], "{\"type\":\"done\"}");

    w.arp = {{"", "192.168.1.20", "AA:BB:CC:00:00:01", "en0", ""},
             {"", "192.168.1.21", "AA:BB:CC:00:00:02", "en0", ""}};
    r = runWith(w, {"stream", "--interface", "en0"});
    ls = lines(r.out);
    // The interfaces line, two devices and the closing line.
    ASSERT_EQ(ls.size(), 4u);
    EXPECT_EQ(ls[1].rfind("{\"type\":\"device\",\"device\":{\"name\":\"\"", 0), 0u) << ls[1];
    EXPECT_EQ(ls[3], "{\"type\":\"done\",\"count\":2}");
}

TEST(Cli, NeighbourDiscoveryStreamsNeighboursInAnswerOrder) {
    FakeWorld w = oneInterface();
    scanner::testing::FakeNeighbours table;
    // The two delays fix the order of the answers whatever order the addresses are asked in: at
    // 400 a second the 253 questions take about 0.63 s, so .30 has answered before .20 can at 0.9
    // s.
    table.answers["192.168.1.20"] = {{std::chrono::milliseconds(900),
                                      scanner::testing::FakeNeighbours::resolved("192.168.1.20", "AA:BB:CC:00:00:14")}};
    table.answers["192.168.1.30"] = {{std::chrono::milliseconds(1),
                                      scanner::testing::FakeNeighbours::resolved("192.168.1.30", "AA:BB:CC:00:00:1E")}};
    w.neighbours = &table;
    auto r = runWith(w, {"stream", "--interface", "en0", "--neighbour-discovery", "--neighbour-rate", "400",
                         "--no-mdns", "--no-arp"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The other sources are switched off by their flags, so this phase alone may run, and both
    // devices must come from it.
    EXPECT_EQ(w.phases, std::vector<std::string>{"neighbours"});
    // A /24 has 254 host addresses, and the interface's own address, .10, is not asked for.
    EXPECT_EQ(table.questions.size(), 253u);
    auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), 4u) << r.out;
    EXPECT_NE(ls[1].find("\"ip\":\"192.168.1.30\""), std::string::npos) << ls[1];
    EXPECT_NE(ls[2].find("\"ip\":\"192.168.1.20\""), std::string::npos) << ls[2];
    EXPECT_NE(ls[2].find("\"source\":\"local_arp\""), std::string::npos) << ls[2];
    EXPECT_EQ(ls[3], "{\"type\":\"done\",\"count\":2}");
}

// Diagnostic lines are written without a tree; they must read exactly as the tree's dump.
TEST(Cli, DiagnosticTextMatchesItsTree) {
    // The values are given by position, so their order has to follow the fields of the struct. The
    // texts include what a writer may treat differently: markup, a quote, a backslash, a control
    // byte, a two-byte character and a lone byte that is not valid UTF-8.
    ServiceDiscoveryDiagnosticEvent full{"2026-01-02T03:04:05Z",
                                         "mdns",
                                         "packet_mdns",
                                         "srv_resolved",
                                         "en0",
                                         "192.168.1.10",
                                         3,
                                         "_http._tcp.",
                                         "local.",
                                         1500,
                                         "Lobby <b>&\"\\\x01",
                                         "lobby.local.",
                                         "192.168.1.20",
                                         "fe80::1",
                                         80,
                                         "4711",
                                         "AA:BB:CC:00:00:01",
                                         "complete",
                                         "success",
                                         "why",
                                         "caf\xc3\xa9 \xff"};
    // Leaves nearly everything unset, so both writers must also agree on which empty fields appear
    // and which do not.
    ServiceDiscoveryDiagnosticEvent sparse;
    sparse.stage = "packet_received";
    for (const auto& ev : {full, sparse}) {
        tdl::JsonWriter w;
        writeJson(w, ev);
        EXPECT_EQ(std::move(w).take(), tdl::dumpCompact(toJson(ev)));
    }
}

TEST(Cli, RunFailuresExitOneWithoutDocumentOrDone) {
    FakeWorld none;  // a machine without usable interfaces
    auto r = runWith(none, {"stream", "--all"});
    EXPECT_EQ(r.code, 1);
    // The stream writes its interfaces line before it finds that none match, and with none the
    // list is left out of that line.
    EXPECT_EQ(r.out, "{\"type\":\"interfaces\"}\n");
    EXPECT_EQ(r.err, "no matching interfaces found\n");

    FakeWorld w = oneInterface();
    w.arpError = "read ARP table /proc/net/arp: Permission denied";
    r = runWith(w, {"scan", "--all"});
    // The same failure looks different in the two commands: scan prints its document at the end,
    // so nothing is out yet, while stream has already written its first line.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "read ARP table /proc/net/arp: Permission denied\n");
    r = runWith(w, {"stream", "--all"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lines(r.out).size(), 1u);  // the interfaces line only, no "done"

    FakeWorld ok = oneInterface();
    // An IPv4 prefix has at most 32 bits. The value passes the flag parser as a number and is
    // refused only when the scan runs, hence code 1 and not 2.
    r = runWith(ok, {"scan", "--all", "--active-probe", "--prefix-length", "33"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "invalid scan prefix /33\n");
}

TEST(Cli, OutputWriteFailureExitsOne) {
    FakeWorld w = oneInterface();
    FailingWriter out;
    cli::StringWriter err;
    Engine engine(w.platform());
    for (const char* cmd : {"interfaces", "scan", "stream"}) {
        std::vector<std::string> args{cmd};
        // Without a choice of interface, scan and stream would stop with usage code 2 and never
        // try to write.
        if (std::string(cmd) != "interfaces") args.push_back("--all");
        EXPECT_EQ(cli::run(args, out, err, engine), 1) << cmd;
    }
    // All three commands share this writer, so the check proves that the error was reported at
    // least once; the exit code is checked for each command.
    EXPECT_NE(err.text().find("write /dev/stdout: Broken pipe\n"), std::string::npos);
}

namespace {
// Holds every write until opened, and keeps what it was given write by write.
class GatedWriter : public cli::Writer {
public:
    // Waiting releases the mutex, so open() and writes() can take it while a write is held. The
    // text is copied, because the view belongs to the caller and may not last.
    tdl::Status write(std::string_view text) override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
        writes_.emplace_back(text);
        return {};
    }
    void open() {
        std::lock_guard lock(mu_);
        // Set under the mutex, so that a write cannot miss the wake-up between testing the flag
        // and going to sleep. Nothing closes the gate again, so later writes pass at once.
        open_ = true;
        cv_.notify_all();
    }
    std::vector<std::string> writes() {
        std::lock_guard lock(mu_);
        return writes_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    std::vector<std::string> writes_;
};
}  // namespace

TEST(LineWriter, LinesGatheredWhileAWriteWaitsGoOutTogetherInOrder) {
    GatedWriter out;
    // The variable hides the helper function of the same name, which is why it is called as
    // ::lines below.
    cli::LineWriter lines(out);
    // Concurrent writers: each line whole, each writer's lines in its order.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
        // The writer's number is captured by value because the loop variable changes while the
        // threads run.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(lines.writeLine("w" + std::to_string(w) + "-" + std::to_string(i)));
        });
    }
    // Destroying the threads joins them, so all 200 lines are queued while the gate is still shut.
    // The default queue therefore has to hold them, 1,160 bytes with newlines; with a smaller one
    // the writers would wait and the gate would never open.
    writers.clear();
    out.open();
    ASSERT_TRUE(lines.finish());
    std::string all;
    for (const auto& w : out.writes()) all += w;
    auto got = ::lines(all);
    ASSERT_EQ(got.size(), 200u);
    int next[4] = {};
    for (const auto& l : got) {
        int w = l[1] - '0';
        // The second character is the writer's number. Each writer has its own counter, so lines
        // of different writers may mix but those of one must come in order and unbroken.
        EXPECT_EQ(l, "w" + std::to_string(w) + "-" + std::to_string(next[w]++));
    }
    EXPECT_LE(out.writes().size(), 2u);  // the first line's write, then the rest in one
}

TEST(LineWriter, AReaderThatStopsReadingHoldsTheWriterBack) {
    GatedWriter out;
    // The twenty lines need 150 bytes with their newlines, more than twice this limit, so the
    // writer has to wait while the gate is shut.
    cli::LineWriter lines(out, 64);
    std::atomic<int> queued = 0;
    std::jthread writer([&] {
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(lines.writeLine("line-" + std::to_string(i)));
            // Counted after writeLine returns, so it tells how many lines were accepted, not how
            // many were tried.
            ++queued;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(queued.load(), 20);  // 64 bytes hold a few lines, not twenty
    // Must come before the join; the writer thread waits for room that appears only when the
    // output moves on.
    out.open();
    writer.join();
    ASSERT_TRUE(lines.finish());
    EXPECT_EQ(queued.load(), 20);
}

TEST(LineWriter, AFailedWriteFailsTheLinesAfterItAndTheFinish) {
    FailingWriter out;
    cli::LineWriter lines(out);
    ASSERT_TRUE(lines.writeLine(std::string("first")));  // queued; its write fails on the writer's thread
    auto finished = lines.finish();
    // The first line was accepted before its write failed, so finish is where the caller learns of
    // the loss.
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), "write /dev/stdout: Broken pipe");
    // The error stays: later lines are refused with the text of the first failure, and a producer
    // that checks the result can stop.
    auto next = lines.writeLine(std::string("second"));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "write /dev/stdout: Broken pipe");
}
