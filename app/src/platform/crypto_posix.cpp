#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/crypto.hpp"

namespace locator {

namespace {
tdl::Error openSSLError(const char* what) {
    char reason[256] = "unknown reason";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return tdl::Error(std::string(what) + ": " + reason);
}
}  // namespace

tdl::Result<Sha256Digest> sha256(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        return tdl::fail(openSSLError("SHA-256"));
    }
    return digest;
}

tdl::Status randomBytes(std::span<std::uint8_t> out) {
    // The system's generator behind OpenSSL; like the system call, it only fails while the
    // generator is not yet seeded.
    for (size_t done = 0; done < out.size();) {
        const int n = static_cast<int>(std::min<size_t>(out.size() - done, INT_MAX));
        if (RAND_bytes(out.data() + done, n) != 1) return tdl::fail(openSSLError("random bytes"));
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace locator
