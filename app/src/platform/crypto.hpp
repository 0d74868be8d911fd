#pragma once
// The system's cryptography, for the two things the application needs of it: naming the
// helper's cache folder after its contents and the access token of the served page.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tdl/error.hpp"

namespace locator {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] tdl::Result<Sha256Digest> sha256(std::string_view bytes);

// Fills out from the system's cryptographically secure generator; fails only while
// that generator cannot answer.
[[nodiscard]] tdl::Status randomBytes(std::span<std::uint8_t> out);

// Lower-case hexadecimal, two digits a byte.
[[nodiscard]] std::string hexDigits(std::span<const std::uint8_t> bytes);

}  // namespace locator
