// Replays the rows of watch_plan.txt: events on a fake clock (milliseconds)
// given to the watcher's plan and its plan of public-address checks, and
// what they then say.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "watch_plan.h"
#include "wire.h"

namespace {

// `name` becomes the gtest name of the row; `events` is the rest of the line, parsed only when the
// row runs.
struct Row {
    std::string name, events;
};

// Each line is split at its first '|'. The name is cut before it with trailing spaces trimmed, so
// "basic   | 0:begin" gives the name "basic" and the events " 0:begin".
std::vector<Row> loadRows()
{
    std::vector<Row> rows;
    for (const std::string &line : tableLines(WATCH_PLAN_CASES)) {
        const size_t bar = line.find('|');
        rows.push_back({line.substr(0, line.find_last_not_of(' ', bar - 1) + 1), line.substr(bar + 1)});
    }
    return rows;
}

// A path that differs from another exactly when its name does.
Ipv4Path pathNamed(const std::string &name)
{
    // Only the gateway varies between paths; the interface index is the same for all of them.
    Ipv4Path p;
    p.ifindex = 2;
    p.gateway = static_cast<uint32_t>(std::hash<std::string>()(name));
    return p;
}

// The addresses of "IP[,v6=B]" ("none": no IPv4 address; B the last byte
// of an IPv6 address).
Addresses addressesOf(const std::string &text)
{
    // For example, "5,v6=9" gives ip 5, hasIpv6 true and ipv6[15] = 9, leaving the other IPv6
    // bytes as Addresses sets them. Text with no comma is read whole as the IPv4 part.
    Addresses a;
    const size_t comma = text.find(',');
    const std::string ip = text.substr(0, comma);
    a.ip = ip == "none" ? NO_ADDRESS : static_cast<uint32_t>(std::stoul(ip));
    if (comma != std::string::npos && text.compare(comma + 1, 3, "v6=") == 0) {
        a.hasIpv6 = true;
        a.ipv6[15] = static_cast<unsigned char>(std::stoi(text.substr(comma + 4)));
    }
    return a;
}

// "STATUS[,nat][,noserver][,lost][,learned=A|,handed=A][,path=P]
// [,sent=IP[;v6=B]]": how an attempt ended. The path is the last one named unless given (and is
// then the last one named).
AttemptEnd attemptEnd(const std::string &text, std::string &pathName)
{
    // A bare status such as "0" means a reported attempt that found a server; the options only
    // clear those two flags or add facts. For example, "-1,nat,path=b" gives status -1, behind
    // NAT, and the path named "b".
    AttemptEnd end;
    end.reported = true;
    end.serverFound = true;
    std::istringstream parts(text);
    std::string part;
    std::getline(parts, part, ',');
    end.status = std::stoi(part);
    while (std::getline(parts, part, ',')) {
        const size_t eq = part.find('=');
        const std::string key = part.substr(0, eq), value = eq == std::string::npos ? "" : part.substr(eq + 1);
        if (key == "nat")
            end.behindNat = true;
        else if (key == "noserver")
            end.serverFound = false;
        else if (key == "lost")
            end.reported = false;
        else if (key == "path")
            pathName = value;
        else if (key == "sent") {
            // ';' stands for ',' inside sent= because ',' already separates the parts; it is
            // turned back so that "7;v6=3" reads as "7,v6=3".
            std::string spec = value;
            std::replace(spec.begin(), spec.end(), ';', ',');
            end.sent = addressesOf(spec);
        }
        else if (key == "learned" || key == "handed") {
            // Both keys record the same address from the server; only the learned flag tells them
            // apart.
            end.learned = key == "learned";
            end.seen.address = static_cast<uint32_t>(std::stoul(value));
            end.seen.source = PublicSource::Server;
        } else
            ADD_FAILURE() << "unknown part " << part;
    }
    // pathName is a reference, so a path= given here also becomes the last path named for later
    // events in the row.
    end.path = pathNamed(pathName);
    return end;
}

// LLONG_MAX is the value this table reads as "no check due".
std::string dueText(long long due) { return due == LLONG_MAX ? "never" : std::to_string(due); }

// Both arrays are indexed by the enum's int value, so their order must follow the order of the
// Outcome and Work enumerators.
const char *const OUTCOME_NAMES[] = {"registered", "failed", "refused"};
const char *const WORK_NAMES[] = {"signal", "settle", "retry", "refresh", "check", "nothing"};

std::string nextText(const Due &d)
{
    const std::string name = WORK_NAMES[static_cast<int>(d.work)];
    // For example, a retry due at 5000 prints "retry@5000", and Nothing prints just "nothing".
    return d.work == Work::Nothing ? name : name + "@" + std::to_string(d.at);
}

class WatchPlanTable : public ::testing::TestWithParam<Row> {};

// Each event is "T:what" or "T:what=value": T the time in ms.
TEST_P(WatchPlanTable, Row)
{
    // Words starting with period= or refresh= set up the plan wherever they sit in the row; every
    // other word is an event, kept in order. Without them, period is 0 and refresh is 3600.
    std::istringstream words(GetParam().events);
    std::string word;
    long long period = 0, refresh = 3600;
    std::vector<std::string> events;
    while (words >> word) {
        if (word.rfind("period=", 0) == 0)
            period = std::stoll(word.substr(7));
        else if (word.rfind("refresh=", 0) == 0)
            refresh = std::stoll(word.substr(8));
        else
            events.push_back(word);
    }
    // The plan is built only after the whole row is read, so a setting written after some events
    // still applies from the start.
    WatchPlan plan(refresh, period);
    // check is the plan's own member, so check events and plan events act on the same state.
    PublicCheck &check = plan.check;
    // news, outcome and wants keep the last result until a "news", "outcome" or "attempts" event
    // checks it. outcome starts as Refused, so an "outcome" check before any "ended" expects
    // "refused".
    bool news = false;
    std::string lastPath;
    Outcome outcome = Outcome::Refused;
    bool wants = false;
    for (const std::string &e : events) {
        // "1500:ended=0,nat" gives t 1500, what "ended" and value "0,nat". Only the first '='
        // splits, so "attempt=handed,path=b" keeps "handed,path=b" as its value.
        const size_t colon = e.find(':'), eq = e.find('=');
        ASSERT_NE(colon, std::string::npos) << e;
        const long long t = std::stoll(e.substr(0, colon));
        const std::string what = e.substr(colon + 1, eq == std::string::npos ? std::string::npos : eq - colon - 1);
        const std::string value = eq == std::string::npos ? "" : e.substr(eq + 1);
        if (what == "begin") {
            plan.begin(t);
        } else if (what == "hup") {
            plan.signalled();
        } else if (what == "kernel") {
            plan.kernelEvent(t);
        } else if (what == "take") {
            // take needs some work due at or before t, and then marks exactly that work as taken.
            const Due d = plan.next(t);
            ASSERT_LE(d.at, t) << e << ": nothing due";
            plan.taken(d.work);
        } else if (what == "registered" || what == "failed" || what == "refused") {
            // These shortcuts end an attempt with status 0, -1 or 5. They add nat when the check
            // currently says behind NAT, and unlike "ended" they do not keep the outcome.
            const char *status = what == "registered" ? "0" : what == "failed" ? "-1" : "5";
            plan.attemptEnded(attemptEnd(status + std::string(check.behindNat() ? ",nat" : ""), lastPath), t);
        } else if (what == "ended") {
            outcome = plan.attemptEnded(attemptEnd(value, lastPath), t);
        } else if (what == "wanted") {
            wants = plan.wantsAttempt(addressesOf(value));
        } else if (what == "attempts") {
            EXPECT_EQ(wants ? "yes" : "no", value) << e;
        } else if (what == "outcome") {
            EXPECT_EQ(OUTCOME_NAMES[static_cast<int>(outcome)], value) << e;
        } else if (what == "notstarted") {
            plan.attemptNotStarted(t);
        } else if (what == "next") {
            EXPECT_EQ(nextText(plan.next(t)), value) << e;
        } else if (what == "nat" || what == "lan") {
            check.setBehindNat(what == "nat", t);
        } else if (what == "baseline") {
            // baseline and path both make the named path the last one, but they report it to the
            // check through different calls.
            check.pathSeen(pathNamed(value));
            lastPath = value;
        } else if (what == "path") {
            check.eventsSettled(pathNamed(value));
            lastPath = value;
        } else if (what == "announce") {
            check.announcement(t);
        } else if (what == "start") {
            check.checkStarted(t);
        } else if (what == "nostart") {
            check.checkNotStarted(t);
        } else if (what == "attempt") {
            // "attempt[=handed][,path=P]"; the path is the last one named unless given
            const bool handed = value.rfind("handed", 0) == 0;
            const size_t at = value.find("path=");
            if (at != std::string::npos)
                lastPath = value.substr(at + 5);
            plan.attemptStarted(t, !handed, pathNamed(lastPath));
        } else if (what == "gateway" || what == "server") {
            // The event's name picks the source and its value the address. Whether the check calls
            // this news is kept for a later "news" event.
            PublicView v;
            v.address = static_cast<uint32_t>(std::stoul(value));
            v.source = what == "gateway" ? PublicSource::Gateway : PublicSource::Server;
            news = check.learnedView(v, t);
        } else if (what == "nothing") {
            news = check.learnedNothing(t);
        } else if (what == "due") {
            EXPECT_EQ(dueText(check.dueAt(t)), value) << e;
        } else if (what == "learns") {
            EXPECT_EQ(check.attemptLearns(t) ? "yes" : "no", value) << e;
        } else if (what == "news") {
            EXPECT_EQ(news ? "yes" : "no", value) << e;
        } else {
            FAIL() << "unknown event " << e;
        }
    }
}

// Each row becomes one test named after the row, so row names must be unique and, by gtest's rule,
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, WatchPlanTable, ::testing::ValuesIn(loadRows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

} // namespace
