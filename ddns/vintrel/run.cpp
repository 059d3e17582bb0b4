#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "ddns_utils.h"
#include "kept_messages.h"
#include "ipv6_pick.h"
#include "query_id.h"
#include "tcp_exchange.h"
#include "vintrel.h"

namespace {

// The update server for name, through the NS records of its parent
// domain; none when it cannot be found (the reason is printed).
Endpoint findUpdateServer(QuerySockets &sockets, const char *name)
{
    const char *dot = strchr(name, '.');
    if (!dot) {
        puts("nome inv\xE1lido");
        return Endpoint();
    }
    std::string host;
    uint32_t server = 0;
    const uint16_t nsId = newQueryId();
    {
        DnsMessage nsQuery;
        nsQuery.id = nsId;
        nsQuery.addQuestion(DNS_TYPE_NS, dot + 1);
        if (!dns_query_s(sockets, nsQuery, Endpoint()) || !nsQuery.answers || !nsQuery.answers->resource) {
            puts("Servidor DDNS n\xE3o existente ou n\xE3o encontrado.");
            return Endpoint();
        }
        host = nsQuery.answers->resource;
        for (DnsRR *rr = nsQuery.aditional; rr; rr = rr->next) {
            if (rr->type == DNS_TYPE_A && rr->owner && strcasecmp(rr->owner, host.c_str()) == 0) {
                server = rr->ip_pref;
                break;
            }
        }
    }
    if (server != 0)
        return Endpoint::ipv4(server);

    DnsMessage aQuery;
    // Never the NS question's identifier: a late duplicate of the NS reply
    // would pass for the A reply.
    aQuery.id = newQueryId();
    if (aQuery.id == nsId)
        aQuery.id = static_cast<uint16_t>(nsId + 1);
    aQuery.addQuestion(DNS_TYPE_A, host.c_str());
    if (dns_query_s(sockets, aQuery, Endpoint()))
        server = firstAnswerAddress(aQuery);
    if (server == 0) {
        printf("Ip do servidor DDNS %s n\xE3o encontrado.\n", escapeNetworkText(host.c_str()).c_str());
        return Endpoint();
    }
    return Endpoint::ipv4(server);
}

DnsRR *updateRecord(int type, const char *owner, const char *token)
{
    DnsRR *rr = new DnsRR;
    rr->type = static_cast<uint32_t>(type);
    rr->ttl = 0;
    rr->setOwner(owner);
    rr->setResource(token);
    return rr;
}

// The question of an ordinary or MYIP run.
void addQuery(const Options &st, DnsMessage &msg)
{
    if (st.opcode == OPCODE_DDNS)
        msg.setOpcode(OPCODE_DDNS);
    msg.addQuestion(st.qtype, st.qtext);
}

// Only answers to ordinary questions are worth asking again: the update
// service speaks UDP alone.
bool wantsWholeAnswer(const Options &st, const DnsMessage &reply)
{
    return (reply.flags & DNS_FLAG_TC) && st.qtype != DNS_TYPE_SETA && st.opcode != OPCODE_DDNS;
}

const char *tcpFailure(TcpOutcome outcome)
{
    switch (outcome) {
    case TcpOutcome::Refused:
        return "conex\xE3o recusada";
    case TcpOutcome::TimedOut:
        return "tempo esgotado";
    case TcpOutcome::Closed:
        return "conex\xE3o encerrada antes do fim da resposta";
    default:
        return "resposta inv\xE1lida";
    }
}

// A truncated reply from server: the whole answer over TCP, else the
// truncated one and a line saying that it is incomplete.
int reportTruncated(const Options &st, DnsMessage &truncated, const Endpoint &server)
{
    DnsMessage whole;
    addQuery(st, whole);
    whole.id = newQueryId();
    const TcpOutcome outcome = dnsQueryTcp(whole, server);
    if (outcome == TcpOutcome::Whole) {
        printReply(whole);
        return reportReplyCode(whole.getError());
    }
    printReply(truncated);
    reportReplyCode(truncated.getError());
    printf("Resposta incompleta: o servidor a truncou e a consulta por TCP falhou (%s)\n",
           tcpFailure(outcome));
    return INCOMPLETE_ANSWER;
}

} // namespace

void prepareSetA(QuerySockets &sockets, Endpoint &server, const char *name)
{
    if (!server.isSet())
        server = findUpdateServer(sockets, name);
}

void printPublicView(const PublicView &view)
{
    in_addr shown;
    shown.s_addr = view.address;
    if (view.source == PublicSource::None)
        puts("Endere\xE7o p\xFA" "blico desconhecido: sem resposta do roteador nem do servidor");
    else
        printf("Endere\xE7o p\xFA" "blico %s (%s)\n", inet_ntoa(shown),
               view.source == PublicSource::Gateway ? "informado pelo roteador" : "visto pelo servidor");
}

namespace {

// The update's records for what it carries.
void addUpdateRecords(DnsMessage &msg, const Options &o, const Addresses &a)
{
    msg.setOpcode(OPCODE_DDNS);
    char hash[33];
    if (a.ip != NO_ADDRESS) {
        makeHash(hash, o.pass.c_str(), a.ip);
        DnsRR *rr = updateRecord(DNS_TYPE_SETA, o.qtext, hash);
        rr->ip_pref = a.ip;
        msg.addAnswer(rr);
    }
    if (a.hasIpv6) {
        makeHashv6(hash, o.pass.c_str(), a.ipv6);
        DnsRR *rr = updateRecord(DNS_TYPE_SETAAAA, o.qtext, hash);
        memcpy(rr->ipv6, a.ipv6, 16);
        msg.addAnswer(rr);
    }
}

// Sends msg to server and prints the reply; the exit status.
int exchange(QuerySockets &sockets, const Options &o, DnsMessage &message, const Endpoint &server)
{
    message.id = newQueryId();
    Endpoint replyFrom;
    if (!dns_query_s(sockets, message, server, &replyFrom)) {
        puts(NO_REPLY_LINE);
        return -1;
    }
    if (wantsWholeAnswer(o, message))
        return reportTruncated(o, message, replyFrom);
    printReply(message);
    return reportReplyCode(message.getError());
}

} // namespace

UpdateResult runUpdate(const Options &o, const UpdateRequest &request)
{
    QuerySockets sockets(o.ip_port);
    UpdateResult result;
    // The update service is reached over IPv4 only (the command line
    // refuses an IPv6 server for it).
    result.server = request.server;
    // -a auto with another address wanted than the one given: discovery.
    // The other forms go on without a server found, to the resolver.
    prepareSetA(sockets, result.server, o.qtext);
    if (o.ipAuto && !result.server.isSet()) {
        // The discovery said why. The resolver is not the update server,
        // and an update of address 0 sent there could be replayed from
        // anywhere: nothing is sent.
        result.status = NO_UPDATE_SERVER;
        return result;
    }
    // Behind NAT: the address learned now, or the one the watcher handed
    // over, so that the update's token holds for that one address.
    const PublicLookup lookup = [&]() {
        result.learned = request.learnPublic || request.handed.address == 0;
        if (!result.learned)
            return result.seen = request.handed;
        result.seen = learnPublicAddress(sockets, result.server, o.qtext);
        printPublicView(result.seen);
        return result.seen;
    };
    result.sent = chooseAddresses(o, result.server, lookup, Voice::Lines, &result.behindNat);
    DnsMessage message;
    addUpdateRecords(message, o, result.sent);
    result.status = exchange(sockets, o, message, result.server);
    return result;
}

int runQuery(const Options &o)
{
    QuerySockets sockets(o.ip_port);
    DnsMessage message;
    addQuery(o, message);
    return exchange(sockets, o, message, o.nameserver);
}
