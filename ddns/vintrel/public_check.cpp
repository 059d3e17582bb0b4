/*
 * Keeps the NAT check schedule. Burst tracks a settling run of wake-ups and Backoff the retry
 * delays. PublicCheck merges a planned time, path changes and announcements into dueAt's answer.
 * The watcher calls checkStarted or checkNotStarted, then learnedView or learnedNothing, which
 * replan the next check.
 */
#include "public_check.h"

#include <algorithm>
#include <climits>

// Example: first 1000, last 1100, quiet 250 and cap 1000 settle at min(1350, 2000) = 1350.
long long Burst::settlesAt(long long quiet, long long cap) const { return std::min(last + quiet, first + cap); }

// Returns the current delay and then doubles it: with a cap of 60 s the waits run 10, 20, 40, 60,
// 60 s.
long long Backoff::nextMs(long long capS)
{
    const long long wait = delayS;
    delayS = std::min(delayS * 2, capS);
    return wait * 1000;
}

long long PublicCheck::periodS() const
{
    const long long asked = askedPeriodS != 0 ? askedPeriodS : DEFAULT_CHECK_S;
    // With no -c and the gateway as source: max(60, 600) = 600 s.
    return view.source == PublicSource::Gateway ? std::max(asked, SAFETY_NET_CHECK_S) : asked;
}

long long PublicCheck::dueAt(long long now) const
{
    if (!behind)
        return LLONG_MAX;
    long long due = plannedAt != 0 ? plannedAt : LLONG_MAX;
    // An announcement check waits both for its burst to settle and for announcedSpacingMs after
    // the last start. Example: last start 5000, now 5200 and a changed path give 5200, which the
    // one-second spacing raises to 6000.
    if (pathChanged)
        due = now;
    if (announced.waiting())
        due = std::min(due, std::max(announced.settlesAt(ANNOUNCE_QUIET_MS, SETTLE_CAP_MS),
                                     lastStartedAt + announcedSpacingMs));
    // However many reasons arrive, checks stay a second apart.
    return due == LLONG_MAX ? due : std::max({due, lastStartedAt + CHECK_SPACING_MS, heldUntil});
}

bool PublicCheck::attemptLearns(long long now) const
{
    return view.address == 0 || now - learnedAt >= CHECK_SPACING_MS;
}

void PublicCheck::setBehindNat(bool behindNat, long long now)
{
    if (behindNat && !behind)
        plannedAt = now + periodS() * 1000;
    if (!behindNat) {
        plannedAt = 0;
        announced = Burst();
        pathChanged = false;
        announcedSpacingMs = CHECK_SPACING_MS;
    }
    behind = behindNat;
}

void PublicCheck::eventsSettled(const Ipv4Path &now)
{
    pathChanged = behind && (pathChanged || now != path);
    path = now;
}

void PublicCheck::announcement(long long now)
{
    if (behind)
        announced.note(now);
}

void PublicCheck::checkStarted(long long now)
{
    // Records whether announcements alone prompted this check, which decides in learnedView
    // whether their spacing doubles.
    lookingIntoAnnouncement = announced.waiting() && !pathChanged;
    announced = Burst();
    pathChanged = false;
    lastStartedAt = now;
    plannedAt = 0;
}

void PublicCheck::checkNotStarted(long long now)
{
    // The announced burst and pathChanged are kept, so those reasons fire once heldUntil passes.
    heldUntil = now + FIRST_RETRY_S * 1000;
    plannedAt = heldUntil;
}

bool PublicCheck::learnedView(const PublicView &seen, long long now)
{
    const bool changed = seen.address != view.address;
    const bool news = changed || failing;
    view = seen;
    learnedAt = now;
    failing = false;
    retry.reset();
    plannedAt = now + periodS() * 1000;
    if (changed)
        announcedSpacingMs = CHECK_SPACING_MS;
    else if (lookingIntoAnnouncement)
        announcedSpacingMs = std::min(announcedSpacingMs * 2, periodS() * 1000);
    lookingIntoAnnouncement = false;
    return news;
}

bool PublicCheck::learnedNothing(long long now)
{
    const bool first = !failing;
    failing = true;
    lookingIntoAnnouncement = false;
    plannedAt = now + retry.nextMs(periodS());
    return first;
}
