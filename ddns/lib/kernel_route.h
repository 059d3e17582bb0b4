// The kernel's route towards an IPv4 address: its next hop and the
// interface it leaves by, asked over rtnetlink.
#ifndef VINTREL_KERNEL_ROUTE_H
#define VINTREL_KERNEL_ROUTE_H

#include <cstddef>
#include <cstdint>

// The next hop of the kernel's route towards dest (0 when dest is on a
// local link) and the interface it leaves by. False without a route.
bool routeTowards(uint32_t dest, uint32_t *gateway, int *ifindex);

// Reads the kernel's answer to that lookup (size bytes at buf, aligned for
// a netlink header): false for an error, no interface, or a message cut
// short. *gateway is 0 when the route has no next hop.
bool readRoute(const char *buf, size_t size, uint32_t *gateway, int *ifindex);

#endif
