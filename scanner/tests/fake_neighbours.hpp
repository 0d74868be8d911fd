#pragma once
// A neighbour table on the test's own clock: the test says what the table holds at the
// start and what shows up how long after each question; time moves only when the run
// waits, straight to its deadline or to the next thing the table shows.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/neighbours.hpp"
#include "subnet/subnet.hpp"

namespace scanner::testing {

class FakeNeighbours : public NeighbourWatch {
public:
    using Millis = std::chrono::milliseconds;
    static constexpr Clock::time_point kStart{std::chrono::hours(1)};

    // Something the table shows `after` the question for its address.
    struct Later {
        Millis after;
        NeighbourSighting sighting;
    };

    std::vector<NeighbourSighting> known;               // shown before the first question
    std::map<std::string, std::vector<Later>> answers;  // by asked address
    std::function<Asked(uint32_t)> refuse;              // when set, decides each question's fate
    std::optional<Clock::time_point> cancelAt;          // the run's context is cancelled then

    struct Question {
        Clock::time_point at;
        std::string ip;
        Asked result;
    };
    std::vector<Question> questions;
    int waits = 0;

    static NeighbourSighting resolved(const std::string& ip, const std::string& mac,
                                      const std::string& device = "en0") {
        return {{"", ip, mac, device, ""}, false};
    }
    static NeighbourSighting failure(const std::string& ip, const std::string& device = "en0") {
        return {{"", ip, "", device, ""}, true};
    }

    Asked ask(size_t, uint32_t addr) override {
        const std::string ip = subnet::formatIPv4(addr);
        Asked result = refuse ? refuse(addr) : Asked::sent;
        questions.push_back({t_, ip, result});
        if (result == Asked::sent) {
            for (const auto& l : answers[ip]) due_.push_back({t_ + l.after, l.sighting});
        }
        return result;
    }

    tdl::Result<std::vector<NeighbourSighting>> wait(const tdl::Context& ctx, Clock::time_point until) override {
        ++waits;
        if (ctx.cancelled()) return tdl::fail(ctx.err().error());
        std::vector<NeighbourSighting> out;
        if (!startShown_) {
            startShown_ = true;
            out = known;
            if (!out.empty()) return out;
        }
        std::stable_sort(due_.begin(), due_.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
        Clock::time_point wake = until;
        if (!due_.empty() && due_.front().at < wake) wake = due_.front().at;
        if (cancelAt && *cancelAt <= wake) {
            t_ = std::max(t_, *cancelAt);
            ctx.cancel();
            return tdl::fail(ctx.err().error());
        }
        t_ = std::max(t_, wake);
        // Everything due by now, in the order it became due.
        auto end = std::find_if(due_.begin(), due_.end(), [&](const Due& d) { return d.at > t_; });
        for (auto it = due_.begin(); it != end; ++it) out.push_back(it->sighting);
        due_.erase(due_.begin(), end);
        return out;
    }

    Clock::time_point now() const override { return t_; }
    void advance(Clock::duration d) { t_ += d; }
    Clock::duration elapsed() const { return t_ - kStart; }

private:
    struct Due {
        Clock::time_point at;
        NeighbourSighting sighting;
    };
    Clock::time_point t_ = kStart;
    std::vector<Due> due_;
    bool startShown_ = false;
};

// Hands the engine a watch the test keeps.
class BorrowedNeighbours : public NeighbourWatch {
public:
    explicit BorrowedNeighbours(NeighbourWatch& w) : w_(w) {}
    Asked ask(size_t iface, uint32_t addr) override { return w_.ask(iface, addr); }
    tdl::Result<std::vector<NeighbourSighting>> wait(const tdl::Context& ctx, Clock::time_point until) override {
        return w_.wait(ctx, until);
    }
    Clock::time_point now() const override { return w_.now(); }

private:
    NeighbourWatch& w_;
};

}  // namespace scanner::testing
