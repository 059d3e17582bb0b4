#include "watch_plan.h"

#include <algorithm>
#include <cstring>

Due WatchPlan::next(long long now) const
{
    const Due candidates[] = {
        {Work::Signal, signalWaiting ? 0 : LLONG_MAX},
        {Work::Settle, changes.waiting() ? changes.settlesAt(SETTLE_QUIET_MS, SETTLE_CAP_MS) : LLONG_MAX},
        {Work::Retry, retryAtMs != 0 ? retryAtMs : LLONG_MAX},
        {Work::Refresh, refreshAt},
        {Work::Check, check.dueAt(now)},
    };
    Due earliest;
    for (const Due &d : candidates) {
        if (d.at <= now)
            return d;
        if (d.at < earliest.at)
            earliest = d;
    }
    return earliest;
}

void WatchPlan::taken(Work work)
{
    if (work == Work::Signal)
        signalWaiting = false;
    else if (work == Work::Settle)
        changes = Burst();
    else if (work == Work::Retry)
        retryAtMs = 0;
}

void WatchPlan::attemptNotStarted(long long now)
{
    retryAtMs = now + FIRST_RETRY_S * 1000;
    // A due refresh waits with the retry, which does its work.
    refreshAt = std::max(refreshAt, retryAtMs);
}

void WatchPlan::attemptStarted(long long now, bool learns, const Ipv4Path &path)
{
    attemptStartedAt = now;
    attemptPath = path;
    if (learns)
        check.attemptLearning(now);
}

namespace {

Outcome outcomeOf(const AttemptEnd &end)
{
    if (!end.reported || end.status == -1 || end.status == 2 || !end.serverFound)
        return Outcome::Failed;
    return end.status == 0 ? Outcome::Registered : Outcome::Refused;
}

} // namespace

Outcome WatchPlan::attemptEnded(const AttemptEnd &end, long long now)
{
    const Outcome outcome = outcomeOf(end);
    refreshAt = now + refreshS * 1000;
    if (outcome == Outcome::Registered) {
        retryAtMs = 0;
        retryBackoff.reset();
    } else if (outcome == Outcome::Failed) {
        retryAtMs = now + retryBackoff.nextMs(std::min(refreshS, LONGEST_RETRY_S));
    } else {
        retryAtMs = 0;  // a refusal waits for a change, the refresh or SIGHUP
    }
    if (!end.reported)
        return outcome;
    lastTried = end.sent;
    hasTried = true;
    if (outcome == Outcome::Registered) {
        held.ip = end.sent.ip;
        // An update without the IPv6 record leaves the server's as it was.
        if (end.sent.hasIpv6) {
            held.hasIpv6 = true;
            memcpy(held.ipv6, end.sent.ipv6, 16);
        }
        hasHeld = true;
    }
    // Kernel events while the attempt ran: the path may have changed after
    // the address was learned, so the settling compares with the path the
    // attempt started on.
    check.pathSeen(changes.waiting() && changes.last >= attemptStartedAt ? attemptPath : end.path);
    if (end.learned && end.seen.address != 0)
        check.learnedView(end.seen, now);
    check.setBehindNat(end.behindNat && end.serverFound, now);
    return outcome;
}

bool WatchPlan::wantsAttempt(const Addresses &wanted) const
{
    return (!hasHeld || asksMore(wanted, held)) && (!hasTried || asksMore(wanted, lastTried));
}
