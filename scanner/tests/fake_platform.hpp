#pragma once
// A platform whose interfaces, ARP table, service discovery and neighbour table are
// scripted by the test.
// Probes still open real sockets, so fake interfaces live on loopback addresses only.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/engine.hpp"
#include "fake_neighbours.hpp"

namespace scanner::testing {

struct FakeWorld {
    std::vector<InterfaceInfo> interfaces;
    std::optional<std::string> interfacesError;
    std::vector<arp::Entry> arp;
    std::optional<std::string> arpError;
    std::vector<Device> serviceDevices;
    std::optional<std::string> serviceError;
    FakeNeighbours* neighbours = nullptr;            // none: the watch cannot be opened
    std::vector<InterfaceInfo> neighbourInterfaces;  // what the watch was opened for

    std::mutex mu;
    std::vector<std::string> lookups;  // addresses looked up after their probe
    std::vector<std::string> phases;   // order in which the engine used the platform

    Platform platform() {
        Platform p;
        p.discoverInterfaces = [this]() -> tdl::Result<std::vector<InterfaceInfo>> {
            if (interfacesError) return tdl::fail(*interfacesError);
            return interfaces;
        };
        p.arpTable = [this](const tdl::Context&) -> tdl::Result<std::vector<arp::Entry>> {
            record("arp");
            if (arpError) return tdl::fail(*arpError);
            return arp;
        };
        p.arpLookup = [this](const tdl::Context&,
                             std::span<const std::string> ips) -> tdl::Result<std::vector<arp::Entry>> {
            std::lock_guard lock(mu);
            lookups.insert(lookups.end(), ips.begin(), ips.end());
            std::vector<arp::Entry> out;
            for (const auto& e : arp) {
                if (std::find(ips.begin(), ips.end(), e.ip) != ips.end()) out.push_back(e);
            }
            return out;
        };
        p.discoverServices = [this](const tdl::Context&, const std::vector<InterfaceInfo>&, const mdns::BrowseOptions&,
                                    const mdns::EmitFn& emit) {
            record("services");
            mdns::DiscoverOutcome out;
            for (const auto& d : serviceDevices) {
                if (emit) (void)emit(d);
                out.devices.push_back(d);
            }
            if (serviceError) out.error = tdl::Error(*serviceError);
            return out;
        };
        p.openNeighbourWatch =
            [this](const tdl::Context&,
                   const std::vector<InterfaceInfo>& list) -> tdl::Result<std::unique_ptr<NeighbourWatch>> {
            record("neighbours");
            if (neighbours == nullptr) return tdl::fail("no neighbour notifications here");
            neighbourInterfaces = list;
            return std::make_unique<BorrowedNeighbours>(*neighbours);
        };
        return p;
    }

    void record(const std::string& phase) {
        std::lock_guard lock(mu);
        phases.push_back(phase);
    }
};

}  // namespace scanner::testing
