/*
 * Turns an export request or a device address from the page into calls on the shell: a save dialog
 * followed by a file write, or an address opened in the browser. SaveExportFile uses the extension
 * rules on both sides of its dialog, first to pick the filters and then to complete the chosen
 * path, both from the same trimmed name. Both App operations return an error while there is no
 * shell.
 */
#include "core/export_file.hpp"

#include <cerrno>
#include <cstring>

#include "config/json_fields.hpp"
#include "core/app.hpp"
#include "platform/files.hpp"
#include "platform/os_integration.hpp"
#include "tdl/ip_text.hpp"
#include "tdl/strings.hpp"

namespace locator {

// Names the JSON members once for to_json and from_json, so that writing and reading stay in step.
template <class IO, class R>
requires jsonfield::RecordOf<R, ExportFileRequest>
void members(IO& io, R& v) {
    io("filename", v.filename);
    io("content", v.content);
    io("mimeType", v.mimeType);
}

void to_json(tdl::Json& j, const ExportFileRequest& v) { jsonfield::write(j, v); }
void from_json(const tdl::Json& j, ExportFileRequest& v) { jsonfield::read(j, v); }

std::string fileExtension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
    return std::string(name.substr(dot));
}

std::vector<SaveDialogFilter> exportFileFilters(std::string_view name, std::string_view mimeType) {
    const SaveDialogFilter csv{"CSV Files (*.csv)", "*.csv"};
    const SaveDialogFilter json{"JSON Files (*.json)", "*.json"};
    const SaveDialogFilter text{"Text Files (*.txt)", "*.txt"};
    const SaveDialogFilter all{"All Files (*.*)", "*.*"};
    // The name the user will see wins over the media type the page sent.
    std::string ext = tdl::toLower(fileExtension(name));
    if (ext == ".csv") return {csv, all};
    if (ext == ".json") return {json, all};
    std::string media = tdl::toLower(mimeType);
    // A part of the media type is enough, so "application/problem+json" selects JSON too. An
    // extension such as ".log" decides nothing above and also ends up here.
    if (tdl::contains(media, "json")) return {json, all};
    if (tdl::contains(media, "csv")) return {csv, all};
    return {text, all};
}

std::string ensureFileExtension(std::string_view path, std::string_view name) {
    std::string ext = fileExtension(name);
    if (!ext.empty() && fileExtension(path).empty()) return std::string(path) + ext;
    return std::string(path);
}

tdl::Result<bool> App::SaveExportFile(ExportFileRequest request) {
    auto sh = shell();
    if (!sh) return tdl::fail(kAppNotReadyMessage);
    std::string name = tdl::trim(request.filename);
    if (name.empty()) name = kDefaultExportName;

    SaveDialogOptions options;
    options.defaultDirectory = defaultExportDirectory();
    options.defaultFilename = name;
    options.title = kSaveExportTitle;
    options.filters = exportFileFilters(name, request.mimeType);
    options.canCreateDirectories = true;
    options.showHiddenFiles = false;
    auto chosen = sh->saveFileDialog(options);
    if (!chosen) return tdl::fail(chosen.error());
    // Cancelling is the result false, not an error; a dialog that fails has already returned its
    // error above.
    if (tdl::trimView(*chosen).empty()) return false;  // cancelled

    std::string path = ensureFileExtension(*chosen, name);
    if (auto written = writeWholeFile(path, request.content); !written) return tdl::fail(written.error());
    return true;
}

tdl::Status App::OpenDevicePage(std::string address) {
    std::string host = tdl::trim(address);
    // An IPv4 or IPv6 literal and nothing else: no host name (a word made of hex digits
    // would otherwise pass for one), no scheme, nothing that could mean anything to a URL
    // parser or a command line.
    bool valid = host.find('\0') == std::string::npos && (tdl::parseIPv4Text(host) || tdl::parseIPv6Text(host));
    // Checked before the shell, so a bad address gets its own message even while the application
    // is not ready.
    if (!valid) return tdl::fail(kInvalidDeviceAddressMessage);
    auto sh = shell();
    if (!sh) return tdl::fail(kAppNotReadyMessage);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    sh->openURL("http://" + host);
    return {};
}

}  // namespace locator
