#pragma once
// The scanner helper carried inside the application, and where it runs from: unpacked
// once into the per-user cache (a new build lands in a new directory), or a fallback
// copy installed beside the application.
#include <span>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "tdl/error.hpp"

namespace locator {

// 16 lower-case hex digits: the first 8 bytes of the payload's SHA-256.
tdl::Result<std::string> payloadDigest(std::string_view payload);

// Unpacks payload as cacheRoot/TESKDeviceLocator/scanner/<digest>/fileName, reusing a file
// of the right size; writes through a temporary file and an atomic rename, then removes
// the folders of other digests. A failure names the scanner folder and the system's
// reason: "Cannot write the helper to <folder>: access is denied."
tdl::Result<std::string> extractEmbeddedScanner(std::string_view payload, std::string_view fileName,
                                                const std::string& cacheRoot);

// Removes the digest folders under scannerDir other than keepDigest's: what earlier
// builds unpacked. One that cannot be removed (its helper running, on Windows) stays for
// a later start; links are never followed, nor removed.
void removeOtherScannerFolders(const std::string& scannerDir, std::string_view keepDigest);

// Where to look when unpacking failed, in order. Never the working directory or a build
// machine's folders: a program found there could be anyone's.
struct FallbackPlaces {
    std::string environmentPath;  // TESK_SCANNER_PATH
    std::string executableDir;
};
FallbackPlaces currentFallbackPlaces();

// The helper to run: the unpacked payload, else the first fallback that is a file. With
// neither, the unpacking's error when there was a payload, else kScannerNotFound.
tdl::Result<std::string> resolveScannerPath(std::string_view payload, const FallbackPlaces& places);

// The payload this process carries; the executable registers it at start-up (empty
// until then, and in builds that carry none).
void setEmbeddedScannerPayload(std::string_view payload);
std::string_view embeddedScannerPayload();
// resolveScannerPath for this build, with the payload's digest computed once.
tdl::Result<std::string> resolveScannerPath();

}  // namespace locator
