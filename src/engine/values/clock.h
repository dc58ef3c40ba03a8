// The one wall clock of the engine: the system clock read in one place, in the units its users
// need (TTL expiry and `$currentDate` in milliseconds, oplog keys in nanoseconds, oplog
// timestamps in seconds).
#pragma once

#include <cstdint>

namespace nimbat::engine {

// Nanoseconds since the Unix epoch; 0 when the system clock reads before it.
uint64_t now_nanos();
// Milliseconds since the Unix epoch; 0 when the system clock reads before it.
uint64_t now_millis();
// Milliseconds since the Unix epoch as a signed count, as BSON dates hold it (negative before it).
int64_t now_millis_signed();
// Seconds since the Unix epoch with the fraction; 0.0 when the system clock reads before it.
double now_seconds();

}  // namespace nimbat::engine
