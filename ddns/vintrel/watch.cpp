// Watch mode: keeps a name's addresses registered while the process runs.
//
// This process only watches (kernel address events, signals, timers, the
// gateway's announcements), compares and decides. Each attempt is the
// one-shot update run in a child process, and so is each check of the
// public address behind NAT: stopping never waits for an exchange, and
// nothing of an exchange (memory, sockets) outlives it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "address_watch.h"
#include "attempt_report.h"
#include "ddns_utils.h"
#include "ipv4_path.h"
#include "kept_messages.h"
#include "nat_gateway.h"
#include "netlink_query.h"
#include "service_notify.h"
#include "vintrel.h"
#include "watch_plan.h"

namespace {

// The longest a child can take, every wait of it bounded: an attempt asks
// at most four questions (discovery's NS and A, MYIP, the update), one
// NAT-PMP episode and a few route lookups; a check one NAT-PMP episode and
// MYIP. A second to spare; a child still running past that is stuck, and
// is killed.
const long long ATTEMPT_BOUND_S = 4 * UDP_EXCHANGE_SECONDS + NAT_PMP_EPISODE_SECONDS + 4 * KERNEL_ANSWER_SECONDS + 1;
const long long CHECK_BOUND_S = UDP_EXCHANGE_SECONDS + NAT_PMP_EPISODE_SECONDS + 2 * KERNEL_ANSWER_SECONDS + 1;

// Milliseconds on a clock that also counts time spent suspended towards
// the refresh.
long long nowMs()
{
    timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

enum ChildKind { ATTEMPT, CHECK };

enum Cause { START, CHANGE, REFRESH, RETRY, SIGNAL };

const char *const CAUSE_LINES[] = {
    "Atualiza\xE7\xE3o: in\xED" "cio",
    "Atualiza\xE7\xE3o: mudan\xE7" "a de endere\xE7o",
    "Atualiza\xE7\xE3o: renova\xE7\xE3o peri\xF3" "dica",
    "Atualiza\xE7\xE3o: nova tentativa",
    "Atualiza\xE7\xE3o: sinal SIGHUP",
};

struct Watch {
    const Options &o;
    int events = -1;         // rtnetlink socket
    int signals = -1;        // signalfd for SIGHUP, SIGINT, SIGTERM
    int announcements = -1;  // the gateway's announcements (-a auto)
    Endpoint server;         // the update server; none: to be discovered
    bool ready = false;
    pid_t child = -1;
    ChildKind childKind = ATTEMPT;
    int reportFd = -1;          // the child's pipe
    long long childBoundAt = 0;  // when the child counts as stuck
    long long watchdogEveryMs = 0, watchdogAt = 0;

    WatchPlan plan;
    // Behind NAT (-a auto, the local address towards the server not public).
    uint32_t gateway = 0;  // the next hop towards the server: only its announcements count
    int joinedIf = 0;      // the interface the announcements are heard on
    bool attemptLearns = false;

    explicit Watch(const Options &options)
        : o(options), server(options.nameserver), plan(options.watchSeconds, options.checkSeconds)
    {
    }
};

// The addresses an update would carry now, decided as the run decides
// them but silently; behind NAT with the public address last learned.
Addresses wantedAddresses(const Watch &w, bool *behindNat)
{
    const PublicLookup learned = [&w]() { return w.plan.check.learned(); };
    return chooseAddresses(w.o, w.server, learned, Voice::Silent, behindNat);
}

// A child's first steps: it dies with the watcher and keeps none of its
// descriptors or blocked signals.
void leaveWatcher(const Watch &w)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close(w.events);
    close(w.signals);
    close(w.announcements);  // -1 without -a auto: close refuses it harmlessly
}

template <size_t N> [[noreturn]] void sendReport(int reportFd, const unsigned char (&report)[N])
{
    fflush(stdout);
    const bool told = write(reportFd, report, N) == static_cast<ssize_t>(N);
    _exit(told ? 0 : 1);
}

// The child's side of an attempt: the one-shot run, then its report.
[[noreturn]] void runAttempt(const Watch &w, int reportFd)
{
    UpdateRequest request;
    request.server = w.server;
    request.learnPublic = w.attemptLearns;
    request.handed = w.plan.check.learned();
    unsigned char report[ATTEMPT_REPORT_SIZE];
    encodeAttemptReport(runUpdate(w.o, request), report);
    sendReport(reportFd, report);
}

// The child's side of a check: one episode of learning the public address.
[[noreturn]] void runCheck(const Watch &w, int reportFd)
{
    QuerySockets sockets(w.o.ip_port);
    unsigned char report[CHECK_REPORT_SIZE];
    encodeCheckReport(learnPublicAddress(sockets, w.server, w.o.qtext), report);
    sendReport(reportFd, report);
}

// Forks a child that reports through a pipe; false when no pipe or
// process could be had.
bool startChild(Watch &w, ChildKind kind)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        leaveWatcher(w);
        if (kind == CHECK)
            runCheck(w, pipeFds[1]);
        runAttempt(w, pipeFds[1]);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return false;
    }
    w.child = pid;
    w.childKind = kind;
    w.reportFd = pipeFds[0];
    w.childBoundAt = nowMs() + (kind == CHECK ? CHECK_BOUND_S : ATTEMPT_BOUND_S) * 1000;
    return true;
}

void startAttempt(Watch &w, Cause cause)
{
    puts(CAUSE_LINES[cause]);
    fflush(stdout);
    const long long now = nowMs();
    // Behind NAT an attempt learns the public address first, unless a
    // check has just done so.
    w.attemptLearns = w.o.ipAuto && w.plan.check.attemptLearns(now);
    const Ipv4Path path = w.o.ipAuto ? ipv4PathTowards(w.server) : Ipv4Path();
    if (startChild(w, ATTEMPT))
        w.plan.attemptStarted(now, w.attemptLearns, path);
    else
        w.plan.attemptNotStarted(now);  // out of descriptors or processes: later
}

void startCheck(Watch &w)
{
    const long long now = nowMs();
    if (startChild(w, CHECK))
        w.plan.check.checkStarted(now);
    else
        w.plan.check.checkNotStarted(now);
}

std::string clockText()
{
    char text[32];
    const time_t t = time(nullptr);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", localtime(&t));
    return text;
}

// What went wrong, for the service manager's status line, in the words the
// run printed (ISO-8859-1, as every message: the notification is sent in
// UTF-8).
std::string failureText(const AttemptEnd &end)
{
    if (!end.reported)
        return "Tentativa interrompida";
    if (!end.serverFound)
        return "Servidor DDNS n\xE3o existente ou n\xE3o encontrado";
    if (end.status == -1)
        return NO_REPLY_LINE;
    if (end.status == 5)
        return "Pedido recusado pelo servidor";
    return end.status == 2 ? "Falha no servidor" : "Erro " + std::to_string(end.status) + " do servidor";
}

// The service manager's status line for an attempt that just ended.
std::string statusLine(const Watch &w, Outcome outcome, const AttemptEnd &end)
{
    if (outcome == Outcome::Registered)
        return "STATUS=Registrado: " + describeAddresses(w.plan.registered()) + " em " + clockText();
    std::string line = "STATUS=" + failureText(end) + " em " + clockText();
    if (outcome == Outcome::Failed)
        return line + "; nova tentativa em " + std::to_string((w.plan.retryAt() - nowMs() + 999) / 1000) + " s";
    return line + "; aguardando mudan\xE7" "a de endere\xE7o, renova\xE7\xE3o ou SIGHUP";
}

// The gateway on the path towards the server, whose announcements are
// listened to; none without a next hop.
void followGateway(Watch &w, const Ipv4Path &path)
{
    if (w.announcements < 0)
        return;
    w.gateway = path.gateway;
    followAnnouncements(w.announcements, path.gateway != 0 ? path.ifindex : 0, &w.joinedIf);
}

// The IPv4 path towards the server (-a auto), asked of the kernel once
// for each look; the gateway on it is followed.
Ipv4Path lookAtPath(Watch &w)
{
    const Ipv4Path path = ipv4PathTowards(w.server);
    followGateway(w, path);
    return path;
}

void finishAttempt(Watch &w, const UpdateResult &result, bool reported)
{
    const long long now = nowMs();
    AttemptEnd end;
    end.reported = reported;
    if (reported) {
        w.server = result.server;
        end.status = result.status;
        end.serverFound = result.server.isSet();
        end.behindNat = result.behindNat;
        end.learned = result.learned;
        end.seen = result.seen;
        end.sent = result.sent;
        if (w.o.ipAuto)
            end.path = lookAtPath(w);
    }
    const Outcome outcome = w.plan.attemptEnded(end, now);
    if (outcome == Outcome::Failed)
        w.server = w.o.nameserver;  // without -n: discover again
    std::string state = statusLine(w, outcome, end);
    if (!w.ready)
        state = "READY=1\n" + state;
    w.ready = true;
    notifyServiceManager(state);
}

void compareWanted(Watch &w, const Addresses &wanted)
{
    if (w.plan.wantsAttempt(wanted))
        startAttempt(w, CHANGE);
}

// After a burst of kernel events has settled. Behind NAT the public
// address may have changed too, but only when the way towards the server
// did (route, interface, its addresses, its link): then a check looks
// again. IPv6 events and lifetime refreshes leave it as it was.
void compareAfterEvents(Watch &w)
{
    bool behindNat;
    const Addresses wanted = wantedAddresses(w, &behindNat);
    if (w.o.ipAuto) {
        const Ipv4Path path = lookAtPath(w);
        w.plan.check.setBehindNat(behindNat, nowMs());
        w.plan.check.eventsSettled(path);
    }
    compareWanted(w, wanted);
}

// A check that learned nothing is tried again later, as a failed attempt
// is, and changes nothing else; one that learned compares.
void finishCheck(Watch &w, const PublicView &seen, bool reported)
{
    const long long now = nowMs();
    if (!reported || seen.address == 0) {
        if (w.plan.check.learnedNothing(now))
            printPublicView(PublicView());
        return;
    }
    if (w.plan.check.learnedView(seen, now))
        printPublicView(seen);
    bool behindNat;
    if (w.plan.check.behindNat())
        compareWanted(w, wantedAddresses(w, &behindNat));
}

// Reads what the child reported and lets it go.
void finishChild(Watch &w)
{
    unsigned char report[ATTEMPT_REPORT_SIZE + 1];  // one more: a longer report is no report
    const ssize_t got = read(w.reportFd, report, sizeof report);
    const size_t size = got > 0 ? static_cast<size_t>(got) : 0;
    close(w.reportFd);
    w.reportFd = -1;
    waitpid(w.child, nullptr, 0);
    w.child = -1;
    if (w.childKind == CHECK) {
        PublicView seen;
        finishCheck(w, seen, decodeCheckReport(report, size, &seen));
    } else {
        UpdateResult result;
        finishAttempt(w, result, decodeAttemptReport(report, size, &result));
    }
}

// The earliest time something is due; LLONG_MAX when nothing is.
long long nextDue(const Watch &w)
{
    const long long watchdog = w.watchdogEveryMs > 0 ? w.watchdogAt : LLONG_MAX;
    // While a child runs, the plan waits for it to end.
    return std::min(watchdog, w.child >= 0 ? w.childBoundAt : w.plan.next(nowMs()).at);
}

// A child past its bound is stuck (it cannot be waiting on the network any
// more): it is killed, and the watcher goes on as after a failure.
void stopStuckChild(Watch &w)
{
    kill(w.child, SIGKILL);
    printf("%s interrompida: passou de %lld s\n", w.childKind == CHECK ? "Verifica\xE7\xE3o" : "Tentativa",
           w.childKind == CHECK ? CHECK_BOUND_S : ATTEMPT_BOUND_S);
    fflush(stdout);
    finishChild(w);
}

// Does what is due now: the watchdog while the watcher is sound, the rest
// when no child is under way.
void runDueWork(Watch &w, long long now)
{
    if (w.child >= 0 && now >= w.childBoundAt)
        stopStuckChild(w);
    if (w.watchdogEveryMs > 0 && now >= w.watchdogAt) {
        notifyServiceManager("WATCHDOG=1");
        w.watchdogAt = now + w.watchdogEveryMs;
    }
    if (w.child >= 0)
        return;
    const Due due = w.plan.next(now);
    if (due.at > now)
        return;
    w.plan.taken(due.work);
    switch (due.work) {
    case Work::Signal: startAttempt(w, SIGNAL); break;
    case Work::Settle: compareAfterEvents(w); break;
    case Work::Retry: startAttempt(w, RETRY); break;
    case Work::Refresh: startAttempt(w, REFRESH); break;
    case Work::Check: startCheck(w); break;
    case Work::Nothing: break;
    }
}

// Reads the waiting signals; false when the watch is to end.
bool takeSignals(Watch &w)
{
    signalfd_siginfo info;
    while (read(w.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGHUP)
            return false;
        w.plan.signalled();
    }
    return true;
}

void stop(Watch &w)
{
    if (w.child >= 0) {
        kill(w.child, SIGKILL);
        waitpid(w.child, nullptr, 0);
        close(w.reportFd);
    }
    close(w.announcements);
    fflush(stdout);
    notifyServiceManager("STOPPING=1");
}

int openSignals()
{
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGHUP);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &watched, nullptr) != 0)
        return -1;
    return signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
}

} // namespace

int runWatch(const Options &st)
{
    // Each line reaches a pipe (the journal) as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Watch w(st);
    w.events = openAddressWatch();
    w.signals = openSignals();
    if (w.events < 0 || w.signals < 0) {
        puts("N\xE3o foi poss\xEDvel observar as mudan\xE7" "as de endere\xE7o");
        return -1;
    }
    if (st.ipAuto) {
        w.announcements = openAnnouncementSocket();
        if (w.announcements < 0)
            puts("Porta 5350 indispon\xEDvel: os an\xFA" "ncios do roteador n\xE3o ser\xE3o ouvidos");
    }
    w.watchdogEveryMs = watchdogMicroseconds() / 2000;
    w.watchdogAt = nowMs() + w.watchdogEveryMs;
    w.plan.begin(nowMs());
    startAttempt(w, START);
    int status = 0;
    for (;;) {
        // poll passes over the descriptors that are -1.
        pollfd fds[4] = {{w.signals, POLLIN, 0},
                         {w.events, POLLIN, 0},
                         {w.reportFd, POLLIN, 0},
                         {w.announcements, POLLIN, 0}};
        const long long due = nextDue(w);
        const long long wait = due == LLONG_MAX ? -1 : std::max(0LL, due - nowMs());
        const int ready = poll(fds, 4, static_cast<int>(std::min<long long>(wait, INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            status = -1;  // cannot wait any more: not a clean stop
            break;
        }
        if (fds[0].revents && !takeSignals(w))
            break;
        const long long now = nowMs();
        if (fds[1].revents && drainAddressWatch(w.events))
            w.plan.kernelEvent(now);
        if (fds[3].revents && takeAnnouncements(w.announcements, w.gateway, w.joinedIf))
            w.plan.check.announcement(now);
        if (w.reportFd >= 0 && fds[2].revents)
            finishChild(w);
        runDueWork(w, nowMs());
    }
    stop(w);
    return status;
}
