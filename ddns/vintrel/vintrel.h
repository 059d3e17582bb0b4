// The vintrel command: option reading, one query or update run, and the
// listing of the reply.
#ifndef VINTREL_VINTREL_H
#define VINTREL_VINTREL_H

#include <cstdint>
#include <functional>
#include <string>

#include "DnsMessage.h"
#include "addresses.h"
#include "endpoint.h"
#include "public_address.h"
#include "udp_exchange.h"

// What the command line asks for; read only, once parsed.
struct Options {
    int qtype = DNS_TYPE_A;
    int opcode = 1;                  // 10 sends the question with opcode 10 (MYIP)
    Endpoint nameserver;             // none: the remembered or configured server
    uint32_t ip = NO_ADDRESS;        // -a; NO_ADDRESS: none, 0: find it
    bool ipAuto = false;             // -a auto: the local address if public, else the public one
    bool hasIpv6 = false;            // -i ADDRESS: ipv6 holds it
    unsigned char ipv6[16] = {};
    bool ipv6Auto = false;           // -i auto: this host's stable global address
    long watchSeconds = 0;           // -w: keep the name current, refresh period; 0: one run
    long checkSeconds = 0;           // -c: public-address check period behind NAT; 0: the default
    int ip_port = 0;                 // local port; 0: any
    std::string pass;
    const char *qtext = nullptr;
};

// One update to send, beyond the options: where to, and behind NAT whether
// to learn the public address or to use the one handed over (watch mode,
// which learned it, with its source).
struct UpdateRequest {
    Endpoint server;  // none: found through discovery (or the resolver's)
    bool learnPublic = true;
    PublicView handed;
};

// What an update run did.
struct UpdateResult {
    int status = -1;           // the exit status; -1: no reply
    Endpoint server;           // the server it was sent to; none: none was found
    Addresses sent;
    bool behindNat = false;    // -a auto: the local address towards the server is not public
    bool learned = false;      // behind NAT: this run learned the public address...
    PublicView seen;           // ...or was handed it; the one it used
};

const int KEEP_GOING = -1;
// Exit status of a truncated answer that TCP could not complete: above
// every reply code (0-15).
const int INCOMPLETE_ANSWER = 16;
// Exit status of -a auto when discovery found no update server: no update
// was sent anywhere.
const int NO_UPDATE_SERVER = 17;

// Reads argv into st. KEEP_GOING when the run may start, else the exit
// status (1) after the message or usage text on standard error. The
// password comes from -p (wiped from argv once copied), else from
// VINTREL_PASSWORD, else it is empty.
int parseCommandLine(int argc, char **argv, Options &st);

// The type code for a -t name (case-insensitive), 0 for an unknown one.
// Sets *ddnsOpcode for MYIP.
int typeFromName(const char *name, bool *ddnsOpcode);

// One query run: build, send, print the reply; the exit status (-1: no
// reply).
int runQuery(const Options &o);

// One update run: discovery when the request names no server, the choice
// of addresses, the update and its reply, all printed as they happen.
UpdateResult runUpdate(const Options &o, const UpdateRequest &request);

// Watch mode (-w): updates at start, on address changes, at each refresh
// and on SIGHUP, until SIGTERM or SIGINT; the exit status.
int runWatch(const Options &o);

// Finds the update server through the parent domain's NS records when
// server is unset; it stays unset when none is found (the reason is
// printed).
void prepareSetA(QuerySockets &sockets, Endpoint &server, const char *name);

// Where the public address behind NAT comes from, once an update needs it.
using PublicLookup = std::function<PublicView()>;

// How the choice speaks: the run prints a line for each choice, the
// watcher's comparison chooses silently.
enum class Voice { Lines, Silent };

// The one decision of what an update to server carries for the options:
// -a and -i as given, or found (the local address towards server; with -a
// auto that one when public, else lookup()'s public address, 0 when none
// is known; the stable IPv6 address). *behindNat: -a auto found the local
// address towards server not public.
Addresses chooseAddresses(const Options &o, const Endpoint &server, const PublicLookup &lookup, Voice voice,
                          bool *behindNat);

// One line: the public address and who gave it, or that none answered.
void printPublicView(const PublicView &view);

// Prints one record as a listing line (nothing for types it does not list).
void outRecord(DnsRR *rrp);

// Network text made safe for a terminal: bytes 0x00-0x1F and 0x7F-0x9F
// become a backslash and three decimal digits.
std::string escapeNetworkText(const char *text);

// Prints the flags line and the non-empty sections of a reply.
void printReply(DnsMessage &msg);
// Prints the reply-code line and gives the exit status.
int reportReplyCode(int code);

#endif
