// The addresses an update carries, and how two such sets compare.
#ifndef VINTREL_ADDRESSES_H
#define VINTREL_ADDRESSES_H

#include <cstdint>
#include <string>

// The ip setting when no IPv4 address is to be registered (no 201 record).
const uint32_t NO_ADDRESS = 0xFFFFFFFF;

// ip as the records see it (NO_ADDRESS: no 201 record, 0: the address the
// server sees; behind NAT the public address itself once known), and the
// IPv6 address if any.
struct Addresses {
    uint32_t ip = NO_ADDRESS;
    bool hasIpv6 = false;
    unsigned char ipv6[16] = {};
};

// Text for the addresses an update carries, for the watcher's status line.
std::string describeAddresses(const Addresses &a);

// True when wanted asks for something known does not hold. A missing IPv6
// address is no change: losing it is no reason to update.
bool asksMore(const Addresses &wanted, const Addresses &known);

#endif
