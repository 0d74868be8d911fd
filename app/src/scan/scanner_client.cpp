#include "scan/scanner_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config/ipv4.hpp"
#include "scan/scanner_command.hpp"
#include "scan/scanner_payload.hpp"
#include "tdl/process.hpp"
#include "tdl/strings.hpp"
#include "tdl/time.hpp"
#include "tdl/timer_service.hpp"

namespace locator {

namespace {
std::mutex resolverMu;
ScannerPathResolver resolver;

tdl::Result<std::string> scannerPath() {
    ScannerPathResolver r;
    {
        std::lock_guard lock(resolverMu);
        r = resolver;
    }
    return r ? r() : resolveScannerPath();
}

tdl::ProcessOptions helperCommand(const std::string& path, const std::vector<std::string>& arguments) {
    tdl::ProcessOptions o;
    o.argv.push_back(path);
    o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
    o.workingDirectory = utf8Path(pathFromUtf8(path).parent_path());
    return o;
}

// Reads the helper's standard error to its end.
std::string readStandardError(tdl::ChildProcess& child) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = child.readStderr(buf);
        if (!n || *n == 0) return out;
        // Standard error is for short messages: keep the first megabyte, drain the rest.
        if (out.size() < kMaxScannerLine) out.append(buf, *n);
    }
}

// One line of standard output, or the place of a line that was too long to keep.
struct OutputLine {
    std::string text;
    size_t skippedBytes = 0;  // non-zero: a line over kMaxScannerLine, dropped unread
};

// Splits standard output into lines of at most kMaxScannerLine bytes. A longer line is
// dropped up to its line end and reported as skipped, so one oversized record cannot
// end the run or hold a megabyte per line in memory.
class LineReader {
public:
    explicit LineReader(tdl::ChildProcess& child) : child_(child) { buffer_.reserve(kChunk); }

    // Next line without its line end; nullopt at the end of output.
    tdl::Result<std::optional<OutputLine>> next() {
        for (;;) {
            auto nl = buffer_.find('\n', start_ + scanned_);
            if (nl != std::string::npos) {
                OutputLine line;
                if (skipping_ > 0) {
                    line.skippedBytes = skipping_ + (nl - start_);
                    skipping_ = 0;
                } else {
                    line.text.assign(buffer_, start_, nl - start_);
                    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
                }
                // Lines are taken from the front without moving the rest: a chunk holds
                // many short lines.
                start_ = nl + 1;
                scanned_ = 0;
                return std::optional<OutputLine>(std::move(line));
            }
            buffer_.erase(0, start_);
            start_ = 0;
            if (skipping_ > 0 || buffer_.size() > kMaxScannerLine) {
                skipping_ += buffer_.size();
                buffer_.clear();
            }
            scanned_ = buffer_.size();
            if (eof_) {
                if (buffer_.empty() && skipping_ == 0) return std::optional<OutputLine>();
                // The last line had no line end: hand it out as one.
                buffer_.push_back('\n');
                continue;
            }
            char chunk[kChunk];
            auto n = child_.readStdout(chunk);
            if (!n) return tdl::fail(tdl::Error::wrap("read scanner output", n.error()));
            if (*n == 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, *n);
        }
    }

private:
    static constexpr size_t kChunk = 16384;
    tdl::ChildProcess& child_;
    std::string buffer_;
    size_t start_ = 0;     // where the next line begins
    size_t scanned_ = 0;   // bytes after start_ known to hold no line end
    size_t skipping_ = 0;  // bytes of an oversized line dropped so far
    bool eof_ = false;
};

// What the run hands on in place of a skipped line: a diagnostic like the helper's own.
ScannerStreamEnvelope skippedLineDiagnostic(size_t bytes) {
    ScannerStreamEnvelope env;
    env.type = "serviceDiscoveryDiagnostic";
    tdl::Json d = tdl::Json::object();
    d["timestamp"] = tdl::nowRFC3339();
    d["source"] = "scanner";
    d["backend"] = kScannerClientBackend;
    d["stage"] = "backend_note";
    d["reason"] = "scanner_line_too_long";
    d["detail"] = fmt::format("skipped a scanner output line of {} bytes (limit 1 MiB)", bytes);
    env.diagnostic = tdl::dumpCompact(d);
    return env;
}
}  // namespace

void setScannerPathResolver(ScannerPathResolver r) {
    std::lock_guard lock(resolverMu);
    resolver = std::move(r);
}

tdl::Result<ScannerStreamEnvelope> decodeStreamEnvelope(std::string_view line) {
    // Most of what a listening helper prints is diagnostics, in the one shape it writes
    // them: those are checked and passed on as text, without a tree to build and print.
    static constexpr std::string_view kDiagnosticHead = R"({"type":"serviceDiscoveryDiagnostic","diagnostic":)";
    if (line.starts_with(kDiagnosticHead) && line.ends_with('}')) {
        std::string_view inner = line.substr(kDiagnosticHead.size(), line.size() - kDiagnosticHead.size() - 1);
        if (tdl::isPassableJsonObject(inner)) {
            ScannerStreamEnvelope env;
            env.type = "serviceDiscoveryDiagnostic";
            env.diagnostic = inner;
            return env;
        }
    }
    auto doc = tdl::parseJson(line);
    if (!doc) return tdl::fail(tdl::Error::wrap("decode scanner output", doc.error()));
    if (!doc->is_object()) return tdl::fail("decode scanner output: a line is not a JSON object");
    ScannerStreamEnvelope env;
    const tdl::Json& j = *doc;
    if (auto it = j.find("type"); it != j.end() && it->is_string()) env.type = it->get<std::string>();
    if (auto it = j.find("interfaces"); it != j.end() && it->is_array()) {
        for (const auto& i : *it) env.interfaces.push_back(i.get<InterfaceInfo>());
    }
    if (auto it = j.find("device"); it != j.end() && it->is_object()) {
        env.device = it->get<Device>();
        env.deviceJson = *it;
    }
    if (auto it = j.find("diagnostic"); it != j.end() && it->is_object()) env.diagnostic = tdl::dumpCompact(*it);
    if (auto it = j.find("count"); it != j.end() && it->is_number_integer()) env.count = it->get<int>();
    return env;
}

std::string formatScannerError(const tdl::Error& err, std::string_view standardError) {
    std::string trimmed = tdl::trim(standardError);
    return trimmed.empty() ? err.message() : trimmed;
}

tdl::Result<ScanResult> runScannerJSON(const tdl::Context& ctx, const std::vector<std::string>& arguments) {
    auto path = scannerPath();
    if (!path) return tdl::fail(path.error());
    auto out = tdl::runProcess(ctx, helperCommand(*path, arguments));
    if (ctx.cancelled()) return tdl::fail(tdl::Error::cancelled());
    if (!out) return tdl::fail(formatScannerError(out.error(), ""));
    if (out->exitCode != 0) {
        std::string status =
            out->signal != 0 ? "signal " + std::to_string(out->signal) : "exit status " + std::to_string(out->exitCode);
        return tdl::fail(formatScannerError(tdl::Error(status), out->standardError));
    }
    auto doc = tdl::parseJson(out->standardOutput);
    if (!doc) return tdl::fail(tdl::Error::wrap("decode scanner output", doc.error()));
    // Missing lists read as empty ones.
    return doc->get<ScanResult>();
}

tdl::Status runScannerStream(const tdl::Context& ctx, const std::vector<std::string>& arguments,
                             const ScannerStreamHandler& handler) {
    auto path = scannerPath();
    if (!path) return tdl::fail(path.error());
    auto child = tdl::ChildProcess::start(ctx, helperCommand(*path, arguments));
    if (!child) {
        if (ctx.cancelled()) return tdl::fail(tdl::Error::cancelled());
        return tdl::fail(child.error());
    }
    std::string standardError;
    std::jthread errReader([&] { standardError = readStandardError(*child); });
    auto stop = [&](tdl::Error err) -> tdl::Status {
        child->kill();
        errReader.join();
        (void)child->wait();
        if (ctx.cancelled()) return tdl::fail(tdl::Error::cancelled());
        return tdl::fail(std::move(err));
    };

    LineReader lines(*child);
    for (;;) {
        auto line = lines.next();
        if (!line) return stop(line.error());
        if (!*line) break;
        tdl::Result<ScannerStreamEnvelope> env;
        if ((*line)->skippedBytes > 0) {
            env = skippedLineDiagnostic((*line)->skippedBytes);
        } else {
            std::string_view text = tdl::trimView((*line)->text);
            if (text.empty()) continue;
            env = decodeStreamEnvelope(text);
            if (!env) return stop(env.error());
        }
        if (handler) {
            if (auto r = handler(*env); !r) {
                // The handler's own error wins, also the cancellation it reports.
                child->kill();
                errReader.join();
                (void)child->wait();
                return r;
            }
        }
    }
    errReader.join();
    auto code = child->wait();
    if (ctx.cancelled()) return tdl::fail(tdl::Error::cancelled());
    if (!code) return tdl::fail(code.error());
    if (*code == 0) return {};
    return tdl::fail(tdl::trim(standardError));
}

tdl::Result<ScanResult> listInterfaces(const tdl::Context& ctx, std::chrono::milliseconds limit) {
    const tdl::Context run = ctx.child();
    // Shared with the timer, whose callback may still run after this returns.
    auto expired = std::make_shared<std::atomic<bool>>(false);
    auto timer = tdl::TimerService::shared().schedule(limit, [run, expired] {
        expired->store(true);
        run.cancel();
    });
    auto r = runScannerJSON(run, ScannerCommand("interfaces").args());
    tdl::TimerService::shared().cancel(timer);
    if (!r && expired->load() && !ctx.cancelled()) {
        return tdl::fail(fmt::format("The scanner did not list the network interfaces within {} s.",
                                     std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    return r;
}

tdl::Result<ScanResult> scanSelected(const tdl::Context& ctx, const std::vector<std::string>& interfaceNames) {
    auto names = uniqueStrings(interfaceNames);
    if (names.empty()) return runScannerJSON(ctx, ScannerCommand("scan").all().args());
    ScanResult merged;
    for (const auto& name : names) {
        auto r = runScannerJSON(ctx, ScannerCommand("scan").interface(name).args());
        if (!r) return tdl::fail(r.error());
        merged.interfaces = mergeInterfaces(merged.interfaces, r->interfaces);
        merged.devices = mergeDevices(merged.devices, r->devices);
    }
    return merged;
}

std::vector<InterfaceInfo> mergeInterfaces(const std::vector<InterfaceInfo>& a, const std::vector<InterfaceInfo>& b) {
    std::map<std::string, InterfaceInfo> byKey;
    for (const auto* list : {&a, &b}) {
        for (const auto& i : *list) byKey[i.name + "|" + i.ip + "|" + i.cidr] = i;
    }
    std::vector<InterfaceInfo> out;
    for (auto& [k, v] : byKey) out.push_back(std::move(v));
    std::stable_sort(out.begin(), out.end(), [](const InterfaceInfo& x, const InterfaceInfo& y) {
        if (x.name != y.name) return x.name < y.name;
        return x.ip < y.ip;
    });
    return out;
}

std::vector<Device> mergeDevices(const std::vector<Device>& a, const std::vector<Device>& b) {
    std::map<std::string, Device> byKey;
    for (const auto* list : {&a, &b}) {
        for (const auto& d : *list) byKey[d.interfaceName + "|" + d.ip + "|" + d.mac] = d;
    }
    std::vector<Device> out;
    for (auto& [k, v] : byKey) out.push_back(std::move(v));
    std::stable_sort(out.begin(), out.end(), [](const Device& x, const Device& y) {
        if (x.interfaceName != y.interfaceName) return x.interfaceName < y.interfaceName;
        return compareIP(x.ip, y.ip) < 0;
    });
    return out;
}

std::vector<InterfaceInfo> selectInterfaceInfo(const std::vector<InterfaceInfo>& interfaces,
                                               const std::vector<std::string>& names) {
    auto wanted = uniqueStrings(names);
    if (wanted.empty()) return interfaces;
    std::vector<InterfaceInfo> out;
    for (const auto& i : interfaces) {
        if (std::find(wanted.begin(), wanted.end(), i.name) != wanted.end()) out.push_back(i);
    }
    return out;
}

}  // namespace locator
