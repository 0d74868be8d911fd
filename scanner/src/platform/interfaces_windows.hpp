#pragma once
// The adapter list of the IP Helper API. The call goes through a table so that tests can
// answer it with adapters and errors of their own; turning adapters into our records is
// plain code over the system's structures.
#include <winsock2.h>
#include <ws2ipdef.h>
// After the Winsock headers, whose types it needs to declare its newer calls.
#include <iphlpapi.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "models/models.hpp"
#include "tdl/error.hpp"

namespace scanner::platform {

struct AdapterApi {
    ULONG(WINAPI* getAdaptersAddresses)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG) = ::GetAdaptersAddresses;
};
// The table the platform files call; tests replace its entries.
AdapterApi& adapterApi();

// The IPv4 adapters as the system lists them, in a buffer of their own.
class AdapterList {
public:
    const IP_ADAPTER_ADDRESSES* first() const;

private:
    friend tdl::Result<AdapterList> readAdapters(const AdapterApi& api);
    std::vector<uint64_t> buffer_;  // 8-byte aligned, as the structures need
};
// Grows the buffer while the system says it is too small; no adapters is an empty list.
tdl::Result<AdapterList> readAdapters(const AdapterApi& api);

// Usable IPv4 addresses: adapters that are up and not loopback, one entry per address,
// named by the adapter's friendly name.
std::vector<InterfaceInfo> interfacesFromAdapters(const IP_ADAPTER_ADDRESSES* first);

struct AdapterRef {
    int index = 0;                    // the IPv4 interface index
    std::optional<uint32_t> address;  // its first IPv4 address, host order
};
// The adapter with this friendly name.
std::optional<AdapterRef> findAdapter(const IP_ADAPTER_ADDRESSES* first, std::string_view name);

}  // namespace scanner::platform
