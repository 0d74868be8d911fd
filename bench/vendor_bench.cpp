// The MAC vendor table: what it costs in the executable, and one look-up of a MAC as text
// (parsing included) for registered prefixes, random globally administered addresses
// (nearly all unlisted) and a mix with randomised private ones.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "evidence/mac_vendor.hpp"

namespace {

using namespace locator;

constexpr size_t kSamples = 4096;

// Writes the low 48 bits, highest octet first; bits above them are ignored. The 18 bytes hold six
// pairs of digits, five colons and the terminating null.
std::string macText(std::uint64_t value) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", unsigned(value >> 40 & 0xFF),
                  unsigned(value >> 32 & 0xFF), unsigned(value >> 24 & 0xFF), unsigned(value >> 16 & 0xFF),
                  unsigned(value >> 8 & 0xFF), unsigned(value & 0xFF));
    return text;
}

// A registered prefix of each length in turn, the rest of the address random.
template <class Prefix>
std::string registeredMac(std::mt19937_64& random, const detail::MacPrefixBlock<Prefix>& block, int bits) {
    // The table holds a prefix right-aligned in its own width, so it is shifted up to the top of
    // the 48 bits. With 28 bits the shift is 20 and the random part fills the low 20 bits. The
    // block must not be empty, because its count is the divisor.
    const std::uint64_t prefix = block.prefixes[random() % block.count];
    const std::uint64_t low = random() & ((std::uint64_t{1} << (48 - bits)) - 1);
    return macText(prefix << (48 - bits) | low);
}

std::vector<std::string> registeredMacs(std::mt19937_64& random) {
    const auto& t = detail::kMacVendorTable;
    std::vector<std::string> macs;
    // Each round adds three addresses, so the list ends at the first multiple of three that
    // reaches kSamples: 1366 rounds give 4098 entries, not 4096.
    while (macs.size() < kSamples) {
        macs.push_back(registeredMac(random, t.small, 36));
        macs.push_back(registeredMac(random, t.medium, 28));
        macs.push_back(registeredMac(random, t.large, 24));
    }
    return macs;
}

// Random unicast addresses; `privateShare` of them locally administered.
std::vector<std::string> randomMacs(std::mt19937_64& random, double privateShare) {
    std::bernoulli_distribution isPrivate(privateShare);
    std::vector<std::string> macs;
    for (size_t i = 0; i < kSamples; ++i) {
        // The first mask keeps 48 bits and clears the multicast bit (bit 40); the second clears
        // the locally administered bit (bit 41). A first octet of FF becomes FC, and FE if the
        // next line marks the address as private.
        std::uint64_t value = random() & 0xFEFFFFFFFFFFull & ~(std::uint64_t{0x02} << 40);
        if (isPrivate(random)) value |= std::uint64_t{0x02} << 40;
        macs.push_back(macText(value));
    }
    return macs;
}

// The addresses are built by the caller before the timed loop, so only look-ups are measured. The
// list must not be empty, since the index wraps by its size.
void lookUp(benchmark::State& state, const std::vector<std::string>& macs) {
    size_t i = 0, named = 0;
    for (auto _ : state) {
        std::string_view vendor = macVendor(macs[i]);
        named += vendor.empty() ? 0 : 1;
        // Keeps the compiler from dropping a look-up whose result is otherwise hardly used.
        benchmark::DoNotOptimize(vendor);
        i = (i + 1) % macs.size();
    }
    state.SetItemsProcessed(state.iterations());
    // The share of look-ups that found a vendor, from 0 to 1: it shows whether the addresses were
    // of the intended sort.
    state.counters["named"] = benchmark::Counter(static_cast<double>(named) / static_cast<double>(state.iterations()));
}

void BM_MacVendorRegistered(benchmark::State& state) {
    // A fixed seed gives the same addresses in each repetition, so the timings can be compared.
    std::mt19937_64 random(1);
    lookUp(state, registeredMacs(random));
}

void BM_MacVendorRandom(benchmark::State& state) {
    std::mt19937_64 random(2);
    lookUp(state, randomMacs(random, 0.0));
}

void BM_MacVendorRandomWithPrivate(benchmark::State& state) {
    std::mt19937_64 random(3);
    lookUp(state, randomMacs(random, 0.3));
}

BENCHMARK(BM_MacVendorRegistered)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MacVendorRandom)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MacVendorRandomWithPrivate)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    const MacVendorTableSize size = macVendorTableSize();
    // As unsigned long long: MinGW's printf may not know %zu.
    std::printf(
        "MAC vendor table: %llu prefixes; %llu bytes of prefixes and name offsets + %llu bytes of names = "
        "%llu bytes\n",
        static_cast<unsigned long long>(size.prefixes), static_cast<unsigned long long>(size.prefixBytes),
        static_cast<unsigned long long>(size.nameBytes),
        static_cast<unsigned long long>(size.prefixBytes + size.nameBytes));
    // Initialize takes the flags it knows out of argv, so the check after it sees just the
    // leftovers. The table's size is already printed by then, even when an argument is refused.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
