/*
 * Runs discovery in phases over the selected interfaces: service browsing, then optional TCP
 * probing and neighbour discovery, then a read of the ARP table. Scan collects the devices in a
 * map and returns them at the end; Stream runs the same phases but merges and reports each device
 * through one locked callback, which the phases may call from other threads. A phase that fails
 * ends the run, and the outcome still holds the interfaces and the devices found up to then.
 */
#include "engine/engine.hpp"

#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "devices/devices.hpp"
#include "engine/batch_worker.hpp"
#include "engine/probe.hpp"
#include "interfaces/interfaces.hpp"
#include "macutil/mac.hpp"
#include "mdns/browse.hpp"
#include "subnet/subnet.hpp"
#include "tdl/strings.hpp"

namespace scanner {

// The engine reaches these through platform_, so a Platform filled with other functions runs the
// same phases on other data.
Platform Platform::system() {
    Platform p;
    p.discoverInterfaces = interfaces::Discover;
    p.arpTable = arp::Table;
    p.arpLookup = arp::Lookup;
    p.discoverServices = mdns::Discover;
    p.openNeighbourWatch = scanner::openNeighbourWatch;
    return p;
}

// ---- selection ----

std::vector<InterfaceInfo> selectInterfaces(const std::vector<InterfaceInfo>& all, const Options& options) {
    // Either way the result is a copy, so changing a selected interface's range later leaves the
    // full list as discovered.
    if (options.All) return all;
    std::vector<InterfaceInfo> out;
    for (const auto& i : all) {
        if (i.name == options.InterfaceName) out.push_back(i);
    }
    return out;
}

tdl::Result<std::vector<InterfaceInfo>> selectedScanInterfaces(const std::vector<InterfaceInfo>& all,
                                                               const Options& options) {
    auto selected = selectInterfaces(all, options);
    if (selected.empty()) return tdl::fail("no matching interfaces found");
    // Only a run that sweeps addresses applies the prefix and target; otherwise they are not even
    // checked, and each interface keeps its own network. Once applied, the range replaces cidr, so
    // it also limits which ARP entries count and becomes the subnet of devices made from them.
    if (!options.ActiveProbe && !options.NeighbourDiscovery) return selected;
    return applyScanRange(std::move(selected), options.PrefixLength, options.TargetIP);
}

tdl::Result<int> prefixFromCIDR(std::string_view cidr) {
    auto parsed = subnet::parseIPv4CIDR(cidr);
    if (!parsed) return tdl::fail(parsed.error());
    return parsed->prefix;
}

tdl::Result<std::vector<InterfaceInfo>> applyScanRange(std::vector<InterfaceInfo> list, long long prefix,
                                                       std::string_view target) {
    std::string t = tdl::trim(target);
    if (prefix == 0 && t.empty()) return list;
    if (prefix != 0 && (prefix < 1 || prefix > 32)) {
        return tdl::fail("invalid scan prefix /" + std::to_string(prefix));
    }
    for (auto& entry : list) {
        const std::string& anchor = t.empty() ? entry.ip : t;
        // The cast cannot lose anything: the check above leaves only 0 to 32.
        int used = static_cast<int>(prefix);
        if (prefix == 0) {
            auto p = prefixFromCIDR(entry.cidr);
            if (!p) return tdl::fail(tdl::Error::wrap("target IP requires a usable scan prefix", p.error()));
            used = *p;
        }
        auto cidr = subnet::CIDRForIP(anchor, used);
        if (!cidr) return tdl::fail(cidr.error());
        entry.cidr = *cidr;
    }
    return list;
}

// ---- ARP correlation ----

std::optional<Device> deviceFromARPEntry(const InterfaceInfo& iface, const arp::Entry& entry) {
    // An entry that names no interface is accepted and judged by its address alone. One that does
    // may carry the name of the underlying device rather than the labelled name in iface, so both
    // are compared.
    if (!entry.interfaceName.empty() && entry.interfaceName != iface.name &&
        entry.interfaceName != interfaces::deviceOf(iface.name)) {
        return std::nullopt;
    }
    if (!entry.interfaceIP.empty() && entry.interfaceIP != iface.ip) return std::nullopt;
    auto addr = subnet::parseIPv4(entry.ip);
    // Keeps only IPv4 hosts inside the interface's current range; the checks after it drop the
    // machine's own address, broadcast MACs and MACs without an OUI.
    if (!addr || !subnet::UsableHost(iface.cidr, *addr)) return std::nullopt;
    auto self = subnet::parseIPv4(iface.ip);
    if (self && *self == *addr) return std::nullopt;
    if (macutil::IsBroadcast(entry.mac)) return std::nullopt;
    auto oui = macutil::OUI(entry.mac);
    if (!oui) return std::nullopt;

    Device d;
    d.name = entry.name;
    d.vendor = "Unknown";
    d.interfaceName = iface.name;
    d.subnet = iface.cidr;
    d.ip = entry.ip;
    d.mac = entry.mac;
    d.oui = *oui;
    // UniqueStrings drops an empty name, so a nameless entry gets an empty list rather than a list
    // with one empty string.
    d.hostnames = devices::UniqueStrings({entry.name}, {});
    d.primaryHostname = entry.name;
    // devices::Merge searches source for this exact text to prefer ARP host names, so the two have
    // to change together.
    d.source = "local_arp";
    d.sources = {"local_arp"};
    d.confidence = "high";
    d.status = "complete";
    return d;
}

// Each entry is tried against each interface. One that names no interface can fit two overlapping
// ranges and then yields a device for each, since records with different interface names do not
// merge.
std::vector<Device> correlateARP(const std::vector<InterfaceInfo>& interfaces, const std::vector<arp::Entry>& entries) {
    devices::DeviceMap map;
    for (const auto& iface : interfaces) {
        for (const auto& e : entries) {
            if (auto d = deviceFromARPEntry(iface, e)) map.Add(*d);
        }
    }
    return map.Values();
}

tdl::Result<std::vector<Device>> Engine::collectARPDevices(const tdl::Context& ctx,
                                                           const std::vector<InterfaceInfo>& selected) {
    auto entries = platform_.arpTable(ctx);
    if (!entries) return tdl::fail(entries.error());
    return correlateARP(selected, *entries);
}

std::vector<Device> Engine::lookupDevices(const tdl::Context& ctx, const std::vector<Probed>& batch) {
    // ips[i] belongs to batch[i]; the loop below relies on this to get from an address back to the
    // interface it was probed on.
    std::vector<std::string> ips;
    ips.reserve(batch.size());
    for (const auto& p : batch) ips.push_back(subnet::formatIPv4(p.addr));
    std::vector<Device> found;
    auto entries = platform_.arpLookup(ctx, ips);
    if (!entries) return found;  // a failed lookup finds nothing
    // Keys and pointers refer into *entries, which must stay unchanged while this map is in use.
    // An address can have several entries; the first one that makes a valid device is taken, so a
    // probed address gives at most one.
    std::unordered_map<std::string_view, std::vector<const arp::Entry*>> byIP;
    for (const auto& e : *entries) byIP[e.ip].push_back(&e);
    for (size_t i = 0; i < batch.size(); ++i) {
        auto it = byIP.find(ips[i]);
        if (it == byIP.end()) continue;
        for (const auto* e : it->second) {
            if (auto d = deviceFromARPEntry(*batch[i].iface, *e)) {
                found.push_back(std::move(*d));
                break;
            }
        }
    }
    return found;
}

// ---- phases ----

mdns::DiscoverOutcome Engine::discoverServiceDevices(const tdl::Context& ctx,
                                                     const std::vector<InterfaceInfo>& selected, const Options& options,
                                                     const mdns::EmitFn& emit, const mdns::DiagnosticFn& diagnostic) {
    // Disabled browsing gives an empty outcome without an error, so the callers need no case of
    // their own for it.
    if (options.DisableMDNS) return {};
    mdns::BrowseOptions browse;
    browse.ServiceType = options.ServiceType;
    browse.Domain = options.ServiceDomain;
    browse.Timeout = options.MDNSTimeout;
    browse.AllowRemote = !options.ServiceDomain.empty();
    browse.Diagnostic = diagnostic;
    browse.ListenerMode = options.MDNSListenerMode;
    auto out = platform_.discoverServices(ctx, selected, browse, emit);
    // The wide-area domains go by unicast, so a failed multicast browse does not stop them.
    if (options.BrowseDomains && options.ServiceDomain.empty()) {
        mdns::browseAdvertisedDomains(ctx, browse, mdns::kWideAreaBrowseBudget, [&](const mdns::BrowseOptions& wide) {
            auto found = platform_.discoverServices(ctx, selected, wide, emit);
            // Appended without merging: the same device may appear twice here, and Scan's
            // DeviceMap joins the two.
            out.devices.insert(out.devices.end(), found.devices.begin(), found.devices.end());
            if (found.error && !out.error) out.error = found.error;
        });
    }
    // A browse that fails on its own (no multicast listener, say) never fails the run;
    // its diagnostics tell what happened.
    if (out.error && !ctx.cancelled()) out.error.reset();
    // An error still set here means the context was cancelled, and that does end Scan and Stream.
    return out;
}

// Without emit, as in Scan, nothing is looked up or reported here: the probes only prompt the
// system to resolve addresses, and the later ARP read finds the devices.
tdl::Status Engine::probeSelectedSubnets(const tdl::Context& ctx, const std::vector<InterfaceInfo>& selected,
                                         const Options& options,
                                         const std::function<tdl::Status(const Device&)>* emit) {
    std::unordered_set<std::string> excluded(options.ExcludedIPs.begin(), options.ExcludedIPs.end());
    // Streaming: each probed address is looked up and its device reported right away, so
    // devices appear during the sweep. That happens on a thread of its own, so no probe
    // waits for a table read or for the reader of the lines; the addresses probed
    // meanwhile are looked up together, with one read of the table. A device that cannot
    // be reported stops the sweep, and its error is the phase's.
    tdl::Context sweepCtx = ctx.child();
    // Written by the lookup thread without a lock. That works because it is read only after finish
    // has joined that thread. It is also declared before lookups, so it still exists if the
    // worker's destructor has to do the joining.
    std::optional<tdl::Error> emitErr;
    std::optional<BatchWorker<Probed>> lookups;
    if (emit != nullptr) {
        lookups.emplace([&](const std::vector<Probed>& batch) {
            if (sweepCtx.cancelled()) return;
            for (const auto& d : lookupDevices(sweepCtx, batch)) {
                if (sweepCtx.cancelled()) return;  // a stopped sweep reports nothing more
                if (auto r = (*emit)(d); !r) {
                    emitErr = r.error();
                    sweepCtx.cancel();
                    return;
                }
            }
        });
    }
    tdl::Status swept;
    for (const auto& iface : selected) {
        SubnetProbe probe;
        probe.cidr = iface.cidr;
        probe.self = subnet::parseIPv4(iface.ip);
        probe.timeout = options.Timeout;
        probe.concurrency = options.Concurrency;
        probe.requestsPerSecond = options.RequestsPerSecond;
        probe.ports = normalizeActiveProbePorts(options.ActiveProbePorts);
        probe.excluded = &excluded;
        // Queues the address and returns, so the probe does not wait for the lookup. &iface points
        // into selected, which outlives the worker.
        if (lookups) probe.probed = [&](uint32_t addr) { lookups->push({&iface, addr}); };
        swept = probeSubnet(sweepCtx, probe);
        // Interfaces are swept one after another, and the first failure skips the rest.
        if (!swept) break;
    }
    // Late ARP answers need a moment to land in the table; deliberately not cancellable.
    // The last lookups are done meanwhile.
    if (swept) std::this_thread::sleep_for(kARPSettle);
    // Also needed after a failed sweep: it handles what is still queued and joins the thread,
    // after which emitErr can be read.
    if (lookups) lookups->finish();
    // Checked before swept: a failed report cancels the sweep, so swept may hold just that
    // cancellation while emitErr holds its cause.
    if (emitErr) return tdl::fail(*emitErr);
    return swept;
}

tdl::Status Engine::discoverSelectedNeighbours(const tdl::Context& ctx, const std::vector<InterfaceInfo>& all,
                                               const std::vector<InterfaceInfo>& selected, const Options& options,
                                               const std::function<tdl::Status(const Device&)>& emit) {
    auto watch = platform_.openNeighbourWatch(ctx, selected);
    if (!watch) {
        // Cancellation is passed on as it is; other errors gain the name of the phase.
        if (tdl::isCancelled(watch.error())) return tdl::fail(watch.error());
        return tdl::fail(tdl::Error::wrap("neighbour discovery", watch.error()));
    }
    NeighbourDiscovery how;
    how.rate = options.NeighbourRate;
    // Every address of the interface's device is on its link, labelled ones included.
    for (const auto& s : selected) {
        // onLink gets one list per selected interface, in the same order. The networks come from
        // all, not selected, because applyScanRange may have replaced the selected cidr with a
        // scan range that is not on the link.
        auto& networks = how.onLink.emplace_back();
        for (const auto& a : all) {
            if (interfaces::deviceOf(a.name) == interfaces::deviceOf(s.name)) networks.push_back(a.cidr);
        }
    }
    return discoverNeighbours(ctx, **watch, selected, how, emit);
}

ScanOutcome Engine::Interfaces() {
    auto list = platform_.discoverInterfaces();
    if (!list) return {{}, list.error()};
    return {{std::move(*list), {}}, std::nullopt};
}

// The ARP table is read last so that it includes what probing and neighbour discovery made the
// system resolve. Each early return hands back the map as it stands, next to the error.
ScanOutcome Engine::Scan(const tdl::Context& ctx, Options options) {
    options = normalizeOptions(std::move(options));
    auto all = platform_.discoverInterfaces();
    if (!all) return {{}, all.error()};
    auto selected = selectedScanInterfaces(*all, options);
    if (!selected) return {{*all, {}}, selected.error()};

    devices::DeviceMap map;
    // No callbacks: Scan takes the devices from the returned list instead.
    auto services = discoverServiceDevices(ctx, *selected, options, nullptr, nullptr);
    for (const auto& d : services.devices) map.Add(d);
    if (services.error) return {{*all, map.Values()}, services.error};

    if (options.ActiveProbe) {
        if (auto r = probeSelectedSubnets(ctx, *selected, options, nullptr); !r) {
            return {{*all, map.Values()}, r.error()};
        }
    }
    if (options.NeighbourDiscovery) {
        auto collect = [&](const Device& d) -> tdl::Status {
            map.Add(d);
            return {};
        };
        if (auto r = discoverSelectedNeighbours(ctx, *all, *selected, options, collect); !r) {
            return {{*all, map.Values()}, r.error()};
        }
    }
    if (!options.DisableARP) {
        auto arpDevices = collectARPDevices(ctx, *selected);
        if (!arpDevices) return {{*all, map.Values()}, arpDevices.error()};
        for (const auto& d : *arpDevices) map.Add(d);
    }
    return {{*all, map.Values()}, std::nullopt};
}

ScanOutcome Engine::Stream(const tdl::Context& ctx, Options options, const StreamHandlers& handlers) {
    options = normalizeOptions(std::move(options));
    auto all = platform_.discoverInterfaces();
    if (!all) return {{}, all.error()};
    if (handlers.Interfaces) {
        // Reported before the selection, so a caller who named an unknown interface still gets the
        // list to choose from.
        if (auto r = handlers.Interfaces(*all); !r) return {{*all, {}}, r.error()};
    }
    auto selected = selectedScanInterfaces(*all, options);
    if (!selected) return {{*all, {}}, selected.error()};

    devices::DeviceMap emitted;
    std::mutex mu;
    // One lock across merge and callback: callbacks never overlap and each reported
    // record already includes every earlier merge.
    std::function<tdl::Status(const Device&)> emitDevice = [&](const Device& d) -> tdl::Status {
        std::lock_guard lock(mu);
        // A device seen again is reported again with everything merged so far, even if nothing
        // changed; a reader should replace its earlier record.
        auto [merged, created] = emitted.Add(d);
        (void)created;
        if (handlers.Device) return handlers.Device(merged);
        return {};
    };
    // Takes the same lock as emitDevice, so the map is never read in the middle of a merge. It
    // must not be called from inside a device callback, which already holds that lock.
    auto values = [&] {
        std::lock_guard lock(mu);
        return emitted.Values();
    };

    // The returned device list is not used here: devices arrive through emitDevice while the
    // browse runs.
    auto services = discoverServiceDevices(ctx, *selected, options, emitDevice, handlers.Diagnostic);
    if (services.error) return {{*all, values()}, services.error};

    if (options.ActiveProbe) {
        // Passing a pointer is enough, since the worker that calls emitDevice is joined before
        // probeSelectedSubnets returns.
        if (auto r = probeSelectedSubnets(ctx, *selected, options, &emitDevice); !r) {
            return {{*all, values()}, r.error()};
        }
    }
    if (options.NeighbourDiscovery) {
        if (auto r = discoverSelectedNeighbours(ctx, *all, *selected, options, emitDevice); !r) {
            return {{*all, values()}, r.error()};
        }
    }
    if (!options.DisableARP) {
        auto arpDevices = collectARPDevices(ctx, *selected);
        if (!arpDevices) return {{*all, values()}, arpDevices.error()};
        for (const auto& d : *arpDevices) {
            // Devices already reported by an earlier phase go out once more, now merged with their
            // ARP entry.
            if (auto r = emitDevice(d); !r) return {{*all, values()}, r.error()};
        }
    }
    return {{*all, values()}, std::nullopt};
}

}  // namespace scanner
