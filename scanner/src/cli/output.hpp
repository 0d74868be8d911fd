#pragma once
// Where the helper writes: its standard output and error or, in tests, memory.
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

// The process's own standard output or error; the writes are the platform file's.
class StandardStreamWriter : public Writer {
public:
    enum class Stream { output, error };
    explicit StandardStreamWriter(Stream stream) : stream_(stream) {}
    tdl::Status write(std::string_view text) override;

private:
    Stream stream_;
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
