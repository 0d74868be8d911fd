#pragma once
// Where the helper writes: a descriptor (standard output and error) or, in tests, memory.
#include <mutex>
#include <string>
#include <string_view>

#include "models/models.hpp"
#include "tdl/error.hpp"

namespace scanner::cli {

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of text in one piece, or fails with the write error's text.
    virtual tdl::Status write(std::string_view text) = 0;
};

class FdWriter : public Writer {
public:
    FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    tdl::Status write(std::string_view text) override;

private:
    int fd_;
    std::string name_;
};

class StringWriter : public Writer {
public:
    tdl::Status write(std::string_view text) override;
    std::string text() const;

private:
    mutable std::mutex mu_;
    std::string text_;
};

// One compact JSON object per line; lines from concurrent tasks never interleave.
class LineWriter {
public:
    explicit LineWriter(Writer& out) : out_(out) {}
    tdl::Status writeLine(const tdl::Json& event);
    // A line already written as compact JSON, without its line end.
    tdl::Status writeLine(std::string line);

private:
    Writer& out_;
    std::mutex mu_;
};

// The result document: indented by two spaces, empty lists written as [].
tdl::Status writeScanJSON(Writer& out, const ScanResult& result);

}  // namespace scanner::cli
