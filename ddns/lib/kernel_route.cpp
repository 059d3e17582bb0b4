/*
 * Asks the kernel over rtnetlink for its IPv4 route to one address. It sends an RTM_GETROUTE with
 * a /32 RTA_DST attribute, then reads the RTM_NEWROUTE answer for the RTA_GATEWAY and RTA_OIF
 * attributes.
 */
#include "kernel_route.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "netlink_query.h"

bool readRoute(const char *buf, size_t size, uint32_t *gateway, int *ifindex)
{
    const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf);
    // Checks that the header fits, that the stated length stays within size, that the type is
    // right and that the rtmsg is present, before any field past the header is read.
    if (size < sizeof *h || h->nlmsg_len > size || h->nlmsg_type != RTM_NEWROUTE ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return false;
    const rtmsg *r = static_cast<const rtmsg *>(NLMSG_DATA(h));
    *gateway = 0;
    *ifindex = 0;
    forEachAttribute(h, sizeof *r, [&](unsigned short type, const void *data, size_t attributeSize) {
        if (type == RTA_GATEWAY && attributeSize == 4)
            memcpy(gateway, data, 4);
        else if (type == RTA_OIF && attributeSize == 4)
            memcpy(ifindex, data, 4);
    });
    // Only the outgoing interface decides success; an on-link route has no RTA_GATEWAY and keeps
    // gateway 0.
    return *ifindex != 0;
}

bool routeTowards(uint32_t dest, uint32_t *gateway, int *ifindex)
{
    struct {
        nlmsghdr header;
        rtmsg body;
        char attributes[RTA_SPACE(4)];
    } request;
    // prepareRequest sets nlmsg_len to sizeof request, so any padding would be sent as extra bytes
    // after the attribute.
    static_assert(sizeof request == NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4), "no padding in the request");
    prepareRequest(request, RTM_GETROUTE);
    request.body.rtm_family = AF_INET;
    request.body.rtm_dst_len = 32;
    rtattr *destination = reinterpret_cast<rtattr *>(request.attributes);
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(4);
    memcpy(RTA_DATA(destination), &dest, 4);
    bool found = false;
    // An NLMSG_ERROR answer never reaches this callback, so found stays false when the kernel has
    // no route.
    askKernel(&request, sizeof request, [&](const nlmsghdr *h) {
        found = readRoute(reinterpret_cast<const char *>(h), h->nlmsg_len, gateway, ifindex);
    });
    return found;
}
