#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "platform/crypto.hpp"

namespace locator {

namespace {

// The calls take at most 4 GiB at a time.
constexpr size_t kChunk = size_t{1} << 30;

tdl::Error cryptoError(const char* what, NTSTATUS status) {
    char code[32];
    std::snprintf(code, sizeof code, "status 0x%08lX", static_cast<unsigned long>(status));
    return tdl::Error(std::string(what) + ": " + code);
}

// Opened once for the life of the process: one handle serves every thread.
struct Sha256Provider {
    BCRYPT_ALG_HANDLE handle = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
};

}  // namespace

tdl::Result<Sha256Digest> sha256(std::string_view bytes) {
    static const Sha256Provider provider;
    if (!BCRYPT_SUCCESS(provider.status)) return tdl::fail(cryptoError("SHA-256", provider.status));
    BCRYPT_HASH_HANDLE hash = nullptr;
    NTSTATUS status = BCryptCreateHash(provider.handle, &hash, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) return tdl::fail(cryptoError("SHA-256", status));
    for (size_t done = 0; done < bytes.size() && BCRYPT_SUCCESS(status);) {
        const auto n = static_cast<ULONG>(std::min(bytes.size() - done, kChunk));
        status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done)), n, 0);
        done += n;
    }
    Sha256Digest digest{};
    if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, digest.data(), digest.size(), 0);
    BCryptDestroyHash(hash);
    if (!BCRYPT_SUCCESS(status)) return tdl::fail(cryptoError("SHA-256", status));
    return digest;
}

tdl::Status randomBytes(std::span<std::uint8_t> out) {
    for (size_t done = 0; done < out.size();) {
        const auto n = static_cast<ULONG>(std::min(out.size() - done, kChunk));
        const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) return tdl::fail(cryptoError("random bytes", status));
        done += n;
    }
    return {};
}

}  // namespace locator
