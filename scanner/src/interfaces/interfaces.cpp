#include "interfaces/interfaces.hpp"

#include <algorithm>

namespace scanner::interfaces {

void sortInterfaces(std::vector<InterfaceInfo>& list) {
    std::sort(list.begin(), list.end(), [](const InterfaceInfo& a, const InterfaceInfo& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.ip < b.ip;
    });
}

}  // namespace scanner::interfaces
