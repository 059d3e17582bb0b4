/*
 * Serializes an update run's result and a check's public view into fixed byte layouts and reads
 * them back, with a writer and a reader that move a cursor over the buffer field by field. Encode
 * and decode must list the fields in the same order and widths: the attempt layout is
 * 4+4+4+1+16+1+1+5 = 36 bytes and the check layout 4+1 = 5.
 */
#include "attempt_report.h"

#include <cstring>

namespace {

// Writes the fields in order; addresses stay in network order, as they
// are held.
class ReportWriter {
public:
    explicit ReportWriter(unsigned char *out) : at(out) {}
    void bytes(const void *data, size_t size)
    {
        memcpy(at, data, size);
        at += size;
    }
    void byte(unsigned char value) { *at++ = value; }
    void u32(uint32_t value) { bytes(&value, 4); }
    void view(const PublicView &v)
    {
        u32(v.address);
        byte(static_cast<unsigned char>(v.source));
    }

private:
    unsigned char *at;
};

// Reads them back; a flag other than 0 or 1, or a source it does not
// know, makes the report unreadable.
class ReportReader {
public:
    explicit ReportReader(const unsigned char *data) : at(data) {}
    void bytes(void *into, size_t size)
    {
        memcpy(into, at, size);
        at += size;
    }
    // Any byte other than 1 reads as false, but only 0 and 1 count as valid.
    bool flag(bool *value)
    {
        const unsigned char b = *at++;
        *value = b == 1;
        return b <= 1;
    }
    uint32_t u32()
    {
        uint32_t value;
        bytes(&value, 4);
        return value;
    }
    bool view(PublicView *v)
    {
        v->address = u32();
        const unsigned char source = *at++;
        v->source = static_cast<PublicSource>(source);
        return source <= static_cast<unsigned char>(PublicSource::Server);
    }

private:
    const unsigned char *at;
};

} // namespace

// The status is written as uint32_t, so a status of -1 is written as 0xFFFFFFFF.
void encodeAttemptReport(const UpdateResult &result, unsigned char (&out)[ATTEMPT_REPORT_SIZE])
{
    ReportWriter w(out);
    w.u32(static_cast<uint32_t>(result.status));
    w.u32(result.server.ipv4Address());
    w.u32(result.sent.ip);
    w.byte(result.sent.hasIpv6);
    w.bytes(result.sent.ipv6, 16);
    w.byte(result.behindNat);
    w.byte(result.learned);
    w.view(result.seen);
}

bool decodeAttemptReport(const unsigned char *data, size_t size, UpdateResult *result)
{
    if (size != ATTEMPT_REPORT_SIZE)
        return false;
    ReportReader r(data);
    result->status = static_cast<int>(r.u32());
    const uint32_t server = r.u32();
    // Zero decodes as an unset endpoint rather than as 0.0.0.0.
    result->server = server != 0 ? Endpoint::ipv4(server) : Endpoint();
    result->sent.ip = r.u32();
    bool ok = r.flag(&result->sent.hasIpv6);
    r.bytes(result->sent.ipv6, 16);
    // Each flag is read before ok is tested, so the cursor keeps advancing through every field
    // even after one is out of range.
    ok = r.flag(&result->behindNat) && ok;
    ok = r.flag(&result->learned) && ok;
    return r.view(&result->seen) && ok;
}

void encodeCheckReport(const PublicView &view, unsigned char (&out)[CHECK_REPORT_SIZE])
{
    ReportWriter w(out);
    w.view(view);
}

bool decodeCheckReport(const unsigned char *data, size_t size, PublicView *view)
{
    if (size != CHECK_REPORT_SIZE)
        return false;
    ReportReader r(data);
    return r.view(view);
}
