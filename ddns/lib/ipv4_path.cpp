/*
 * Takes a snapshot of the IPv4 path towards a server by asking the kernel several things in turn:
 * the route (next hop and outgoing interface), the source address a socket would get, that
 * interface's IPv4 addresses and its carrier-change counter. The interface index from the route
 * lookup must come first, since the last two queries are made per interface. Equality covers every
 * field, so a caller comparing two snapshots sees any change in route, addresses or link flaps.
 */
#include "ipv4_path.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "kernel_route.h"
#include "netlink_query.h"
#include "route_probe.h"

bool Ipv4Path::operator==(const Ipv4Path &other) const
{
    return gateway == other.gateway && ifindex == other.ifindex && source == other.source &&
           addresses == other.addresses && carrierChanges == other.carrierChanges;
}

std::vector<uint32_t> interfaceIpv4Addresses(int ifindex)
{
    std::vector<uint32_t> found;
    dumpAddresses(AF_INET, [&](const nlmsghdr *h) {
        const ifaddrmsg *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *ifa) || ifa->ifa_family != AF_INET ||
            static_cast<int>(ifa->ifa_index) != ifindex)
            return;
        forEachAttribute(h, sizeof *ifa, [&](unsigned short type, const void *data, size_t size) {
            uint32_t address;
            if (type == IFA_LOCAL && size == 4) {
                memcpy(&address, data, 4);
                found.push_back(address);
            }
        });
    });
    // Sorting makes the list independent of the kernel's dump order, so operator== does not report
    // a change when only the order differs.
    std::sort(found.begin(), found.end());
    return found;
}

uint32_t carrierChanges(int ifindex)
{
    struct {
        nlmsghdr header;
        ifinfomsg body;
    } request;
    prepareRequest(request, RTM_GETLINK);
    request.body.ifi_family = AF_UNSPEC;
    request.body.ifi_index = ifindex;
    // Stays 0 when the kernel gives no RTM_NEWLINK answer or leaves the attribute out.
    uint32_t changes = 0;
    askKernel(&request, sizeof request, [&](const nlmsghdr *h) {
        const ifinfomsg *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof *ifi))
            return;
        forEachAttribute(h, sizeof *ifi, [&](unsigned short type, const void *data, size_t size) {
            if (type == IFLA_CARRIER_CHANGES && size == 4)
                memcpy(&changes, data, 4);
        });
    });
    return changes;
}

Ipv4Path ipv4PathTowards(const Endpoint &target)
{
    Ipv4Path path;
    const uint32_t server = target.ipv4Address();
    // A failed lookup may have written part of a route into the fields, so both are reset and the
    // other fields keep their defaults.
    if (server == 0 || !routeTowards(server, &path.gateway, &path.ifindex)) {
        path.gateway = 0;
        path.ifindex = 0;
        return path;
    }
    // The result is ignored: when the probe fails, source keeps its default of 0.
    localAddressTowards(server, &path.source);
    path.addresses = interfaceIpv4Addresses(path.ifindex);
    path.carrierChanges = carrierChanges(path.ifindex);
    return path;
}
