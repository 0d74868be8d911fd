// libFuzzer target for the application's name answer readers: NetBIOS node status and
// LLMNR PTR answers as they come off the wire, and the text a system resolver gives for
// a reverse lookup.
//
// Input layout: one datagram. The query id asked is the datagram's own first two bytes
// (so that most inputs get past the id check), and each reader also runs with another id,
// which it must refuse. The datagram is copied to an exact-size buffer so that a read past
// its end is an AddressSanitizer report.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "probe/name_wire.hpp"
#include "tdl/strings.hpp"

using namespace locator;

namespace {

bool printable(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

// A dotted host name: labels of 1 to 63 printable characters, within the DNS limit.
void checkHostName(const std::string& name) {
    FUZZ_CHECK(name.size() <= 253);
    if (name.empty()) return;
    for (const auto& label : tdl::split(name, '.')) {
        FUZZ_CHECK(!label.empty() && label.size() <= 63);
        FUZZ_CHECK(printable(label));
    }
}

void checkUnitId(const std::string& id) {
    if (id.empty()) return;
    FUZZ_CHECK(id.size() == 17);
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        FUZZ_CHECK(i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> exact(data, data + size);
    std::string_view datagram(exact.data(), exact.size());
    std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
    const std::uint16_t other = id ^ 0x0101;
    const bool answer = isAnswerTo(datagram, id);

    auto status = parseNetbiosNodeStatus(datagram, id);
    if (status) {
        // What the exchange keeps reading for is never passed over as noise.
        FUZZ_CHECK(answer);
        FUZZ_CHECK(status->hostname.size() <= 15);
        FUZZ_CHECK(printable(status->hostname));
        FUZZ_CHECK(tdl::trim(status->hostname) == status->hostname);
        checkUnitId(status->unitId);
        auto again = parseNetbiosNodeStatus(datagram, id);
        FUZZ_CHECK(again && *again == *status);
    }
    FUZZ_CHECK(!parseNetbiosNodeStatus(datagram, other));

    auto ptr = parseLlmnrPtrAnswer(datagram, id);
    if (ptr) {
        FUZZ_CHECK(answer);
        checkHostName(*ptr);
        // A name read off the wire passes the rules a resolver's name is held to, unchanged.
        auto resolved = checkResolvedName(*ptr);
        FUZZ_CHECK(resolved && *resolved == *ptr);
    }
    FUZZ_CHECK(!parseLlmnrPtrAnswer(datagram, other));

    auto resolved = checkResolvedName(datagram);
    if (resolved) {
        checkHostName(*resolved);
        auto again = checkResolvedName(*resolved);
        FUZZ_CHECK(again && *again == *resolved);
    }
    return 0;
}
