/*
 * Registers flags as pointers to the caller's variables and fills those variables while walking
 * the arguments. The registering methods store a kind beside an untyped target, and set() uses
 * that kind to choose both the conversion and the cast. parse() splits names from values and
 * leaves conversion to set(), while usage() prints the defaults captured at registration.
 */
#include "cli/flags.hpp"

#include <algorithm>
#include <limits>

#include "tdl/strings.hpp"

namespace scanner::cli {

// The default shown in the help is whatever the target holds now, so give it its value before
// registering. The pointer is kept, so the target must outlive parsing. A false default is not
// shown.
void FlagSet::boolFlag(bool* target, std::string name, std::string help) {
    flags_.push_back({Kind::boolean, std::move(name), std::move(help), *target ? "true" : "", target});
}

// A default of 0 leaves the text empty, so usage() prints no default for it.
void FlagSet::intFlag(long long* target, std::string name, std::string help) {
    flags_.push_back(
        {Kind::integer, std::move(name), std::move(help), *target != 0 ? std::to_string(*target) : "", target});
}

void FlagSet::stringFlag(std::string* target, std::string name, std::string help) {
    flags_.push_back(
        {Kind::text, std::move(name), std::move(help), target->empty() ? "" : tdl::quote(*target), target});
}

// If a name is registered twice, the first one wins. The result points into flags_, so registering
// another flag may invalidate it.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
    for (const auto& f : flags_) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// The casts are valid only because each registering method pairs its kind with the matching
// pointer type; a new kind needs both sides. A rejected value leaves the target unchanged.
bool FlagSet::set(const Flag& f, const std::string& value, std::string& message) {
    switch (f.kind) {
        case Kind::boolean: {
            static const std::vector<std::string> yes{"1", "t", "T", "TRUE", "true", "True"};
            static const std::vector<std::string> no{"0", "f", "F", "FALSE", "false", "False"};
            if (std::find(yes.begin(), yes.end(), value) != yes.end()) {
                *static_cast<bool*>(f.target) = true;
            } else if (std::find(no.begin(), no.end(), value) != no.end()) {
                *static_cast<bool*>(f.target) = false;
            } else {
                message = "invalid boolean value " + tdl::quote(value) + " for -" + f.name + ": parse error";
                return false;
            }
            return true;
        }
        case Kind::integer: {
            auto v = tdl::parseInt(value);
            if (!v) {
                // Tell an overflow from a non-number, as users fix them differently.
                std::string_view digits = value;
                // One sign is dropped before the digit check: "-99999999999999999999" is out of
                // range, while "12x" and a bare "-" are parse errors.
                if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
                bool number = !digits.empty() &&
                              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
                message = "invalid value " + tdl::quote(value) + " for flag -" + f.name + ": " +
                          (number ? "value out of range" : "parse error");
                return false;
            }
            *static_cast<long long*>(f.target) = *v;
            return true;
        }
        case Kind::text:
            *static_cast<std::string*>(f.target) = value;
            return true;
    }
    return false;
}

// Values are stored as they are read, so a failure leaves the earlier flags already set. When a
// flag is repeated, the last value stays.
bool FlagSet::parse(const std::vector<std::string>& args, std::string& message) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        // An empty argument or a lone "-" counts as a non-flag too.
        if (s.size() < 2 || s[0] != '-') return true;  // first non-flag ends parsing
        size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) return true;  // "--" ends parsing
        }
        std::string name = s.substr(dashes);
        // Rejects forms such as "---x" and "-=5", which have no usable name.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            message = "bad flag syntax: " + s;
            return false;
        }
        bool hasValue = false;
        std::string value;
        // Splits at the first '=' only: "-f=a=b" gives "f" and "a=b". hasValue keeps "-f=" as an
        // explicit empty value, so the next argument is not taken.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        const Flag* f = find(name);
        if (f == nullptr) {
            // Reached only when no flag of that name is registered, so a program can define its
            // own "h" or "help".
            if (name == "help" || name == "h") {
                message.clear();
                return false;
            }
            message = "flag provided but not defined: -" + name;
            return false;
        }
        // A boolean never takes the next argument: "-v false" sets v to true, and parsing then
        // stops at "false".
        if (f->kind == Kind::boolean) {
            if (!set(*f, hasValue ? value : "true", message)) return false;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                message = "flag needs an argument: -" + name;
                return false;
            }
            // The next argument is taken even if it starts with a dash, so "-n -5" gives -5.
            value = args[++i];
        }
        if (!set(*f, value, message)) return false;
    }
    return true;
}

std::string FlagSet::usage() const {
    // Sorts pointers, so flags_ itself keeps its registration order.
    std::vector<const Flag*> sorted;
    for (const auto& f : flags_) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string out = "Usage of " + name_ + ":\n";
    for (const Flag* f : sorted) {
        out += "  -" + f->name;
        if (f->kind == Kind::integer) out += " int";
        if (f->kind == Kind::text) out += " string";
        out += "\n    \t" + f->help;
        if (!f->defaultText.empty()) out += " (default " + f->defaultText + ")";
        out += "\n";
    }
    return out;
}

}  // namespace scanner::cli
