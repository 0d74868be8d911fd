/*
 * Queues lines in memory and writes them from one background thread, so a slow output holds
 * callers up only once the queue is full. The queue and its state flags are guarded by mu_;
 * queued_ wakes the pump, and written_ wakes callers waiting for room or for the end. The first
 * write error is kept and returned by later calls.
 */
#include "cli/output.hpp"

namespace scanner::cli {

tdl::Status StringWriter::write(std::string_view text) {
    std::lock_guard lock(mu_);
    text_.append(text);
    return {};
}

std::string StringWriter::text() const {
    std::lock_guard lock(mu_);
    return text_;
}

// pump() may run before this constructor returns, so the members it uses must be initialised
// before thread_.
LineWriter::LineWriter(Writer& out, size_t maxPending)
    : out_(out), maxPending_(maxPending), thread_([this] { pump(); }) {}

LineWriter::~LineWriter() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    queued_.notify_one();
    thread_.join();  // the pump writes what is left first
}

tdl::Status LineWriter::writeLine(const tdl::Json& event) { return writeLine(tdl::dumpCompact(event)); }

tdl::Status LineWriter::writeLine(std::string line) {
    std::unique_lock lock(mu_);
    // The limit is checked before the line is added: with a limit of 100 and 99 bytes pending, a
    // 50-byte line still goes in.
    written_.wait(lock, [&] { return failed_ || pending_.size() < maxPending_; });
    if (failed_) return tdl::fail(*failed_);
    pending_ += line;
    pending_ += '\n';
    queued_.notify_one();
    return {};
}

tdl::Status LineWriter::finish() {
    std::unique_lock lock(mu_);
    // An empty queue is not enough, as the pump empties it before the batch has been written.
    written_.wait(lock, [&] { return pending_.empty() && !writing_; });
    if (failed_) return tdl::fail(*failed_);
    return {};
}

void LineWriter::pump() {
    std::unique_lock lock(mu_);
    for (;;) {
        queued_.wait(lock, [&] { return closing_ || !pending_.empty(); });
        if (pending_.empty()) return;
        std::string batch = std::move(pending_);
        pending_.clear();
        writing_ = true;
        // Unlocked during the write so that callers can go on queueing; writing_ tells finish()
        // that a batch is still under way.
        lock.unlock();
        auto written = out_.write(batch);
        lock.lock();
        writing_ = false;
        if (!written && !failed_) failed_ = written.error();
        if (failed_) pending_.clear();  // nobody reads them any more
        written_.notify_all();
    }
}

tdl::Status writeScanJSON(Writer& out, const ScanResult& result) {
    return out.write(tdl::dumpIndented(toJson(result)) + "\n");
}

}  // namespace scanner::cli
