// What a watch mode child tells the watcher through its pipe: a fixed
// layout of bytes, written and read field by field, so that nothing of
// either process's memory (padding, pointers) crosses.
#ifndef VINTREL_ATTEMPT_REPORT_H
#define VINTREL_ATTEMPT_REPORT_H

#include <cstddef>

#include "vintrel.h"

// An attempt's report: an update run's result (the server IPv4 only).
const size_t ATTEMPT_REPORT_SIZE = 36;
// A check's report: the public address and its source.
const size_t CHECK_REPORT_SIZE = 5;

void encodeAttemptReport(const UpdateResult &result, unsigned char (&out)[ATTEMPT_REPORT_SIZE]);
// False for a report of another size or with a value out of range.
bool decodeAttemptReport(const unsigned char *data, size_t size, UpdateResult *result);

void encodeCheckReport(const PublicView &view, unsigned char (&out)[CHECK_REPORT_SIZE]);
bool decodeCheckReport(const unsigned char *data, size_t size, PublicView *view);

#endif
