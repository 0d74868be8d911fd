#pragma once
// The helper's flag parser, written by hand because the command line is a contract:
// one or two dashes, "-flag value" or "-flag=value", bare boolean flags, and parsing
// that stops at the first non-flag argument or after "--".
#include <string>
#include <vector>

namespace scanner::cli {

class FlagSet {
public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    void boolFlag(bool* target, std::string name, std::string help);
    void intFlag(long long* target, std::string name, std::string help);
    void stringFlag(std::string* target, std::string name, std::string help);

    // Parses args; on failure returns false and sets message (empty for a help request).
    bool parse(const std::vector<std::string>& args, std::string& message);
    // "Usage of NAME:" followed by every flag with its help text and default.
    std::string usage() const;

private:
    enum class Kind { boolean, integer, text };
    struct Flag {
        Kind kind;
        std::string name;
        std::string help;
        std::string defaultText;
        void* target;
    };
    const Flag* find(const std::string& name) const;
    bool set(const Flag& f, const std::string& value, std::string& message);

    std::string name_;
    std::vector<Flag> flags_;
};

}  // namespace scanner::cli
