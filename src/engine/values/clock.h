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

// The process's logical clock: ticks in nanoseconds since the Unix epoch that never repeat and
// never go back. A tick is the wall clock's reading, unless that is not past the last tick (the
// clock was stepped back, or many ticks fell in one nanosecond, or a later time was observed):
// then the last tick plus one. Oplog keys and the wire server's cluster times are both drawn from
// it, so every time the server hands out sorts after the keys of the writes before it, and a
// write's key after every time handed out before it. At start the client makes it observe the
// newest time its file holds, so a restart never goes back either.
uint64_t next_tick();
// The same, but also past `floor` (a time seen elsewhere, such as an oplog table's last key).
uint64_t next_tick_after(uint64_t floor);
// Makes later ticks come after `seen`.
void observe_tick(uint64_t seen);

}  // namespace nimbat::engine
