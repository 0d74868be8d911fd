#pragma once
// Where the helper writes: its standard output and error or, in tests, memory.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// One compact JSON object per line; lines from concurrent tasks never interleave. The
// lines are written by a thread of their own, as many as have gathered in one write: the
// tasks that report (the mDNS readers among them) never wait for the pipe, and a burst
// costs a few writes instead of one per line (on some systems a write costs much more
// than a line's worth of work). Lines gathered beyond a limit make the writer wait, so a
// reader that stops reading holds the helper back rather than filling its memory.
class LineWriter {
public:
    explicit LineWriter(Writer& out, size_t maxPending = 1 << 20);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues the line; fails once a write has failed, with that write's error.
    tdl::Status writeLine(const tdl::Json& event);
    // A line already written as compact JSON, without its line end.
    tdl::Status writeLine(std::string line);
    // Waits until every queued line is written; the first write error, if any.
    tdl::Status finish();

private:
    void pump();

    Writer& out_;
    const size_t maxPending_;
    std::mutex mu_;
    std::condition_variable queued_, written_;
    std::string pending_;
    bool writing_ = false;
    bool closing_ = false;
    std::optional<tdl::Error> failed_;
    std::thread thread_;  // last: it starts after everything it uses
};

// The result document: indented by two spaces, empty lists written as [].
tdl::Status writeScanJSON(Writer& out, const ScanResult& result);

}  // namespace scanner::cli
