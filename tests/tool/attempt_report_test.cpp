// The children's reports: what the watcher reads back is what was written,
// and a report of the wrong size or with a value out of range is none.
#include <gtest/gtest.h>

#include <cstring>

#include "attempt_report.h"

namespace {

// Fields are given distinct, non-trivial values so that a field the encoder drops, or decodes into
// another field's place, fails the round trip. The 16 IPv6 bytes run from 0xF0 to 0xFF, so swapped
// or shifted bytes show.
UpdateResult sampleResult()
{
    UpdateResult r;
    r.status = -1;
    r.server = Endpoint::ipv4(0x0100000A);
    r.sent.ip = 0x07000000;
    r.sent.hasIpv6 = true;
    for (int i = 0; i < 16; ++i)
        r.sent.ipv6[i] = static_cast<unsigned char>(0xF0 + i);
    r.behindNat = true;
    r.learned = false;
    r.seen = {0x0700A8C0, PublicSource::Gateway};
    return r;
}

TEST(AttemptReport, ReadsBackWhatWasWritten)
{
    unsigned char bytes[ATTEMPT_REPORT_SIZE];
    encodeAttemptReport(sampleResult(), bytes);
    UpdateResult back;
    ASSERT_TRUE(decodeAttemptReport(bytes, sizeof bytes, &back));
    // A second call builds the expected values, and `back` is checked against them field by field.
    const UpdateResult want = sampleResult();
    EXPECT_EQ(back.status, want.status);
    EXPECT_TRUE(back.server == want.server);
    EXPECT_EQ(back.sent.ip, want.sent.ip);
    EXPECT_TRUE(back.sent.hasIpv6);
    EXPECT_EQ(memcmp(back.sent.ipv6, want.sent.ipv6, 16), 0);
    EXPECT_TRUE(back.behindNat);
    EXPECT_FALSE(back.learned);
    EXPECT_EQ(back.seen.address, want.seen.address);
    EXPECT_EQ(back.seen.source, PublicSource::Gateway);

    // The first sample has behindNat true and learned false; this one reverses them, so decoding
    // the two flags in swapped places fails one of the two cases. A default server must also come
    // back unset.
    UpdateResult none;
    none.learned = true;
    encodeAttemptReport(none, bytes);
    ASSERT_TRUE(decodeAttemptReport(bytes, sizeof bytes, &back));
    EXPECT_FALSE(back.server.isSet());  // no server found stays none
    EXPECT_TRUE(back.learned);
    EXPECT_FALSE(back.behindNat);
}

TEST(AttemptReport, RefusesWhatWasNotWritten)
{
    unsigned char bytes[ATTEMPT_REPORT_SIZE];
    encodeAttemptReport(sampleResult(), bytes);
    UpdateResult back;
    // A buffer one byte short is refused even though every byte it holds was validly written.
    EXPECT_FALSE(decodeAttemptReport(bytes, sizeof bytes - 1, &back));
    // hasIpv6 (offset 12), behindNat (29), learned (30), the source (35)
    for (size_t at : {12, 29, 30, 35}) {
        // Each copy changes only one of these bytes, to 3, which must be refused, and a failure
        // prints the offset so it names the byte that was let through.
        unsigned char bad[ATTEMPT_REPORT_SIZE];
        memcpy(bad, bytes, sizeof bad);
        bad[at] = 3;
        EXPECT_FALSE(decodeAttemptReport(bad, sizeof bad, &back)) << at;
    }
}

TEST(CheckReport, ReadsBackAndRefuses)
{
    unsigned char bytes[CHECK_REPORT_SIZE];
    encodeCheckReport({0x0700A8C0, PublicSource::Server}, bytes);
    PublicView back;
    ASSERT_TRUE(decodeCheckReport(bytes, sizeof bytes, &back));
    EXPECT_EQ(back.address, 0x0700A8C0u);
    EXPECT_EQ(back.source, PublicSource::Server);
    // A length of zero is refused.
    EXPECT_FALSE(decodeCheckReport(bytes, 0, &back));
    // Changing this byte to 3 must make an otherwise valid check report be refused.
    bytes[4] = 3;
    EXPECT_FALSE(decodeCheckReport(bytes, sizeof bytes, &back));
}

} // namespace
