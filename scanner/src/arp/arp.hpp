#pragma once
// The operating system's ARP (IPv4 neighbour) table.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace scanner::arp {

struct Entry {
    std::string name;           // host name (BSD layout only)
    std::string ip;             // dotted quad
    std::string mac;            // canonical form
    std::string interfaceName;  // interface named on the line, if any
    std::string interfaceIP;    // address of the Windows "Interface:" block, if any
    bool operator==(const Entry&) const = default;
};

// Parses the output of `arp -a` in the BSD layout and the Windows block layout.
std::vector<Entry> Parse(std::string_view output);
std::string cleanName(std::string_view name);

// The whole table; an error when it cannot be read.
tdl::Result<std::vector<Entry>> Table(const tdl::Context& ctx);
// Entries for the given addresses, from one read of the table; fails only when ctx is
// cancelled (other failures: empty list).
tdl::Result<std::vector<Entry>> Lookup(const tdl::Context& ctx, std::span<const std::string> ips);

// Linux keeps the table in a /proc file; its reader is separate so tests can feed it.
tdl::Result<std::vector<Entry>> readProcNetArp(const std::string& path);
std::vector<Entry> parseProcNetArp(std::string_view text);

}  // namespace scanner::arp
