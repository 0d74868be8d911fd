#pragma once
// Error values shared by every module: a user-facing message, an optional cause and a
// kind, so that cancellation stays recognisable however often it is wrapped.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tdl {

class Error {
public:
    enum class Kind { generic, cancelled };

    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // "what failed: cause", keeping the cause (and its kind) attached.
    static Error wrap(std::string what, Error cause);
    static Error cancelled();

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    Kind kind() const { return kind_; }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    Kind kind_ = Kind::generic;
};

// True when err, or anything it wraps, is the cancellation error.
bool isCancelled(const Error& err);

inline constexpr const char* kCancelledMessage = "Scan cancelled";

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace tdl
