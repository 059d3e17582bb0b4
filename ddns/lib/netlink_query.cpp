/*
 * Sends one rtnetlink request on a socket of its own and walks the answer message by message,
 * handing each to a callback. It stops at NLMSG_DONE or NLMSG_ERROR, after the first read for a
 * plain request, or at the deadline. Attribute walking and address dumps build on it.
 */
#include "netlink_query.h"

#include "deadline.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

bool askKernel(const void *request, size_t size, const std::function<void(const nlmsghdr *)> &each)
{
    const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0)
        return false;
    const timeval patience = {KERNEL_ANSWER_SECONDS, 0};  // never hang on the kernel
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (send(s, request, size, 0) < 0) {
        close(s);
        return false;
    }
    // Only a dump is answered over several reads; any other request ends after the first recv.
    const bool dump = (static_cast<const nlmsghdr *>(request)->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    alignas(nlmsghdr) char buf[32768];  // the largest part of a dump the kernel sends at once
    // Each read waits a second at most, and the whole answer too.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(KERNEL_ANSWER_SECONDS);
    // SO_RCVTIMEO bounds each recv, and this deadline bounds the sum of them.
    for (bool done = false; !done && Clock::now() < deadline;) {
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        const size_t got = static_cast<size_t>(n);
        for (size_t at = 0; !done && at + sizeof(nlmsghdr) <= got;) {
            const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf + at);
            // A length shorter than a header would loop forever, and one past the bytes read would
            // overrun buf.
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at)
                break;  // a message cut short: the rest of this read is not trusted
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                done = true;
            else
                each(h);
            // Messages start on 4-byte boundaries: a 21-byte message moves at by 24.
            at += NLMSG_ALIGN(h->nlmsg_len);
        }
        done = done || !dump;  // a plain request has a single answer
    }
    close(s);
    // True even when no answer came in time: it means only that the request was sent.
    return true;
}

bool dumpAddresses(unsigned char family, const std::function<void(const nlmsghdr *)> &each)
{
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request;
    prepareRequest(request, RTM_GETADDR, NLM_F_DUMP);
    request.body.ifa_family = family;
    // Drops every other message type that may come in a dump, so callers see address messages
    // only.
    return askKernel(&request, sizeof request, [&each](const nlmsghdr *h) {
        if (h->nlmsg_type == RTM_NEWADDR)
            each(h);
    });
}

void forEachAttribute(const nlmsghdr *h, size_t fixedSize, const AttributeVisitor &each)
{
    if (h->nlmsg_len < NLMSG_SPACE(fixedSize))
        return;
    // Example: nlmsg_len 60 with an 8-byte ifaddrmsg gives NLMSG_SPACE(8) = 24 and 36 bytes of
    // attributes.
    int left = static_cast<int>(h->nlmsg_len - NLMSG_SPACE(fixedSize));
    const char *first = static_cast<const char *>(NLMSG_DATA(h)) + NLMSG_ALIGN(fixedSize);
    // RTA_OK stops at an attribute whose length is too short or runs past what is left.
    for (const rtattr *a = reinterpret_cast<const rtattr *>(first); RTA_OK(a, left); a = RTA_NEXT(a, left))
        each(a->rta_type, RTA_DATA(a), RTA_PAYLOAD(a));
}
