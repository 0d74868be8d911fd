#include "core/app.hpp"

#include "config/target_ranges.hpp"
#include "evidence/diagnostic_summary.hpp"
#include "platform/heap.hpp"
#include "platform/os_integration.hpp"
#include "scan/legacy_stream.hpp"

namespace locator {

tdl::Json toJson(const AppInfo& info) {
    tdl::Json j = tdl::Json::object();
    j["name"] = info.name;
    j["version"] = info.version;
    j["platform"] = info.platform;
    j["arch"] = info.arch;
    j["electronVersion"] = info.electronVersion;
    return j;
}

AppMetadata loadAppMetadata(std::string_view manifestJson) {
    AppMetadata meta{kDefaultAppName, kDefaultAppVersion};
    auto doc = tdl::parseJson(manifestJson);
    if (doc && doc->is_object()) {
        if (auto it = doc->find("name"); it != doc->end() && it->is_string()) meta.name = it->get<std::string>();
        if (auto it = doc->find("version"); it != doc->end() && it->is_string()) {
            meta.version = it->get<std::string>();
        }
    }
    if (meta.name.empty()) meta.name = kDefaultAppName;
    if (meta.version.empty()) meta.version = kDefaultAppVersion;
    return meta;
}

App::App(AppMetadata meta)
    : meta_(std::move(meta)), rules_(loadTeskIdentityRules()), seams_(defaultUnifiedScanSeams()) {}

App::~App() {
    stopActiveScan();
    std::list<Task> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
    }
    tasks.clear();  // joins
}

void App::spawn(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Task> finished;
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks_, it);
        it = next;
    }
    tasks_.push_back({std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                      }),
                      done});
    // finished threads are joined as the list goes out of scope (they have returned)
}

void App::setUnifiedScanSeams(UnifiedScanSeams seams) { seams_ = std::move(seams); }

tdl::Status App::UnifiedScan(UnifiedScanOptions options) {
    options.settings = normalizeScanSettings(options.settings);
    if (auto valid = validateScanTargets(options); !valid) return valid;
    auto [id, ctx] = beginScan();
    auto result = runUnifiedScan(*this, ctx, id, options, options.settings, seams_);
    finishScan(id);
    return result;
}

tdl::Result<std::int64_t> App::StartUnifiedScan(UnifiedScanOptions options) {
    options.settings = normalizeScanSettings(options.settings);
    if (auto valid = validateScanTargets(options); !valid) return tdl::fail(valid.error());
    auto [id, ctx] = beginScan();
    spawn([this, id, ctx, options = std::move(options)] {
        auto result = runUnifiedScan(*this, ctx, id, options, options.settings, seams_);
        if (!result && !tdl::isCancelled(result.error())) {
            ScanEvent event;
            event.scanId = id;
            event.type = "error";
            event.error = result.error().message();
            emitScanEvent(std::move(event));
        }
        finishScan(id);
    });
    return id;
}

std::int64_t App::StartStreamingScan(std::vector<std::string> interfaceNames, ScanOptions options) {
    auto [id, ctx] = beginScan();
    spawn([this, id, ctx, names = std::move(interfaceNames), options = std::move(options)] {
        if (runLegacyStreamingScan(*this, ctx, id, names, options)) finishScan(id);
    });
    return id;
}

void App::startup(std::shared_ptr<Shell> shell) {
    std::lock_guard lock(shellMu_);
    shell_ = std::move(shell);
}

std::shared_ptr<Shell> App::shell() const {
    std::lock_guard lock(shellMu_);
    return shell_;
}

AppInfo App::GetAppInfo() const {
    AppInfo info;
    info.name = meta_.name;
    info.version = meta_.version;
    info.platform = platformName();
    info.arch = architectureName();
    return info;
}

std::pair<std::int64_t, tdl::Context> App::beginScan() {
    prepareHeapForFind();
    auto parent = shell();
    std::lock_guard lock(scanMu_);
    if (active_) {
        active_->ctx.cancel();
        active_.reset();
    }
    tdl::Context ctx = parent ? parent->context().child() : tdl::Context::background();
    std::int64_t id = nextScanID_.fetch_add(1) + 1;
    active_ = ActiveScan{id, ctx};
    return {id, ctx};
}

void App::finishScan(std::int64_t id) {
    {
        std::lock_guard lock(scanMu_);
        if (active_ && active_->id == id) active_.reset();
        if (active_) return;
    }
    // The memory kept for the find's emissions is not needed until the next one.
    returnFreeHeapToSystem();
}

void App::stopActiveScan() {
    std::lock_guard lock(scanMu_);
    if (active_) {
        active_->ctx.cancel();
        active_.reset();
    }
}

bool App::isActiveScan(std::int64_t id) const {
    std::lock_guard lock(scanMu_);
    return active_ && active_->id == id && !active_->ctx.cancelled();
}

tdl::Status App::ensureActiveScan(std::int64_t id) const {
    if (isActiveScan(id)) return {};
    return tdl::fail(tdl::Error::cancelled());
}

void App::emitScanEvent(ScanEvent event) {
    auto s = shell();
    if (!s) return;
    std::string text = scanEventJson(std::move(event));
    std::lock_guard lock(emitMu_);  // never between a "diagnostic" and its "devices"
    s->emitEvent(kScanEventName, text);
}

}  // namespace locator

namespace locator {

void App::emitUnifiedDevices(std::int64_t scanID, const EvidenceStore& store, const ScanSettings& settings) {
    // listMu_ keeps two emissions from interleaving (and their lists in build order);
    // emitMu_ is held only to send the pair, so other events wait for two sends, not for
    // a build. After a stop no list goes out, not even from a timer that fires late.
    std::lock_guard building(listMu_);
    if (!isActiveScan(scanID)) return;
    DeviceList list = buildDeviceList(store.shared(), settings, rules_);
    ScanEvent diagnostic;
    diagnostic.scanId = scanID;
    diagnostic.type = "diagnostic";
    diagnostic.summary = list.summary;
    std::string diagnosticText = scanEventJson(std::move(diagnostic));
    std::string devicesText = deviceListEventJson(scanID, list.shown);

    auto s = shell();
    if (!s) return;
    std::lock_guard sending(emitMu_);
    if (!isActiveScan(scanID)) return;
    s->emitEvent(kScanEventName, diagnosticText);
    s->emitEvent(kScanEventName, devicesText);
}

}  // namespace locator
