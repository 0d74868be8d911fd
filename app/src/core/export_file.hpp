#pragma once
// Saving an export the page produced (CSV, JSON or text) through the native save dialog,
// and the small file-name rules around it. The App's operations SaveExportFile and
// OpenDevicePage (declared in app.hpp) are defined in export_file.cpp.
//
//   auto filters = exportFileFilters("devices.csv", "text/csv");   // CSV, then All Files
//   ensureFileExtension("/tmp/report", "devices.csv");             // "/tmp/report.csv"
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "tdl/error.hpp"
#include "tdl/json.hpp"

namespace locator {

// The argument of SaveExportFile. Read leniently: a member that is missing or not a
// string reads as "".
struct ExportFileRequest {
    std::string filename;  // suggested file name
    std::string content;   // the text to write, byte for byte
    std::string mimeType;  // media type of the content
    bool operator==(const ExportFileRequest&) const = default;
};

void to_json(tdl::Json& j, const ExportFileRequest& v);
void from_json(const tdl::Json& j, ExportFileRequest& v);

inline constexpr const char* kDefaultExportName = "export.txt";
inline constexpr const char* kSaveExportTitle = "Save Export";
inline constexpr const char* kAppNotReadyMessage = "application context is not ready";
inline constexpr const char* kInvalidDeviceAddressMessage = "A valid device IP address is required.";

// The part of name from its last "." to the end, or "" when there is no "." or a slash
// or backslash follows it (then the dot belongs to a folder, not to the file).
std::string fileExtension(std::string_view name);

// The dialog's filters: the name's extension (in lower case) decides, then the media type;
// the chosen kind first, "All Files" second.
std::vector<SaveDialogFilter> exportFileFilters(std::string_view name, std::string_view mimeType);

// path with name's extension appended when name has one and path has none; a path with
// an extension of its own is what the user chose and stays as it is.
std::string ensureFileExtension(std::string_view path, std::string_view name);

}  // namespace locator
