/*
 * Builds and checks the update token: MD5 over an address's four in-memory bytes followed by the
 * password, written as 32 upper-case hex digits. Callers must supply a hash buffer of at least 33
 * bytes.
 */
#include "update_token.h"

#include <cstring>

#include "md5.h"

namespace {

void hexDigest(char *hash, const unsigned char *digest)
{
    static const char HEX[] = "0123456789ABCDEF";
    for (int k = 0; k < 16; ++k) {
        // The high nibble comes first: the byte 0xA7 gives "A7".
        hash[2 * k] = HEX[digest[k] >> 4];
        hash[2 * k + 1] = HEX[digest[k] & 0x0F];
    }
    hash[32] = '\0';
}

uint32_t firstBytesSum(const unsigned char *ipv6)
{
    // Ranges from 0 to 1020, for example 0x20+0x01+0x0D+0xB8 = 230. That number's host-order bytes
    // are what gets hashed.
    return static_cast<uint32_t>(ipv6[0]) + ipv6[1] + ipv6[2] + ipv6[3];
}

} // namespace

void makeHash(char *hash, const char *pass, uint32_t ip)
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<unsigned char *>(&ip), 4);
    MD5Update(&context, reinterpret_cast<unsigned char *>(const_cast<char *>(pass)),
              static_cast<unsigned int>(strlen(pass)));
    unsigned char digest[16];
    MD5Final(digest, &context);
    hexDigest(hash, digest);
}

bool matchHash(char *hash, const char *pass, uint32_t ip)
{
    char newhash[33];
    makeHash(newhash, pass, ip);
    // strcmp requires hash to be NUL-terminated. A lower-case token never matches.
    return strcmp(hash, newhash) == 0;
}

void makeHashv6(char *hash, const char *pass, const unsigned char *ipv6)
{
    makeHash(hash, pass, firstBytesSum(ipv6));
}

bool matchHashv6(char *hash, const char *pass, unsigned char *ipv6)
{
    return matchHash(hash, pass, firstBytesSum(ipv6));
}
