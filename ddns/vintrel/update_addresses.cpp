// What an update carries, decided in one place for the run (which prints
// each choice) and for the watcher's comparison (which must come to the
// same answer without a word).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "ipv6_pick.h"
#include "kept_messages.h"
#include "route_probe.h"
#include "vintrel.h"

namespace {

const char NO_ROUTE_LINE[] = "Rota n\xE3o encontrada. Deixando o servidor ver o IP...";

void say(Voice voice, const char *line)
{
    if (voice == Voice::Lines)
        puts(line);
}

std::string ipv4Text(uint32_t address)
{
    in_addr shown;
    shown.s_addr = address;
    return inet_ntoa(shown);
}

// -a 0.0.0.0: the local address facing the server, else 0 (the server
// then registers the address the update comes from). Without a server
// nothing is probed.
uint32_t interfaceAddress(const Endpoint &server, Voice voice)
{
    uint32_t ip = 0;
    if (!server.isSet())
        return 0;
    const bool found = voice == Voice::Lines ? getBestInterfaceAddress(server.ipv4Address(), &ip)
                                             : localAddressTowards(server.ipv4Address(), &ip);
    if (!found) {
        say(voice, NO_ROUTE_LINE);
        return 0;
    }
    if (voice == Voice::Lines)
        printf(INTERFACE_LINE_FORMAT, ipv4Text(ip).c_str());
    return ip;
}

// -a auto: the local address facing the server when it is public; behind
// NAT the public address itself (by value), 0 when none is known.
uint32_t autoChoice(const Endpoint &server, const PublicLookup &lookup, Voice voice, bool *behindNat)
{
    uint32_t local;
    const uint32_t chosen = autoAddress(server, &local);
    if (local == 0) {
        say(voice, NO_ROUTE_LINE);
        return 0;
    }
    if (chosen != 0) {
        if (voice == Voice::Lines)
            printf("Registrando interface %s: endere\xE7o p\xFA" "blico\n", ipv4Text(local).c_str());
        return chosen;
    }
    *behindNat = true;
    if (voice == Voice::Lines)
        printf("Endere\xE7o local %s n\xE3o \xE9 p\xFA" "blico (NAT)\n", ipv4Text(local).c_str());
    const uint32_t address = lookup().address;
    if (address == 0)
        say(voice, "Enviando o endere\xE7o 0: o servidor registra o endere\xE7o de onde vem a atualiza\xE7\xE3o");
    return address;
}

// -i auto: the host's stable global address now, or none (then no IPv6
// record is sent).
void pickIpv6(Addresses &a, Voice voice)
{
    a.hasIpv6 = stableIpv6Address(a.ipv6);
    if (!a.hasIpv6) {
        say(voice, "Endere\xE7o IPv6 global est\xE1vel n\xE3o encontrado: nenhum registro IPv6 enviado");
        return;
    }
    char text[INET6_ADDRSTRLEN];
    if (voice == Voice::Lines)
        printf("Registrando IPv6 %s\n", inet_ntop(AF_INET6, a.ipv6, text, sizeof text));
}

} // namespace

Addresses chooseAddresses(const Options &o, const Endpoint &server, const PublicLookup &lookup, Voice voice,
                          bool *behindNat)
{
    Addresses a;
    *behindNat = false;
    a.ip = o.ip;
    if (o.ipAuto)
        a.ip = autoChoice(server, lookup, voice, behindNat);
    else if (a.ip == 0)
        a.ip = interfaceAddress(server, voice);
    if (o.hasIpv6) {
        a.hasIpv6 = true;
        memcpy(a.ipv6, o.ipv6, 16);
    } else if (o.ipv6Auto) {
        pickIpv6(a, voice);
    }
    return a;
}

bool asksMore(const Addresses &wanted, const Addresses &known)
{
    return wanted.ip != known.ip || (wanted.hasIpv6 && (!known.hasIpv6 || memcmp(wanted.ipv6, known.ipv6, 16) != 0));
}

std::string describeAddresses(const Addresses &a)
{
    std::string text;
    // Address 0 asks the server for the address the update comes from.
    if (a.ip != NO_ADDRESS)
        text += a.ip == 0 ? "o endere\xE7o visto pelo servidor" : ipv4Text(a.ip);
    if (a.hasIpv6) {
        char v6[INET6_ADDRSTRLEN];
        text += (text.empty() ? "" : " ") + std::string(inet_ntop(AF_INET6, a.ipv6, v6, sizeof v6));
    }
    return text.empty() ? "(nenhum endere\xE7o)" : text;
}
