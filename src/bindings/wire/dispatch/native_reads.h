// count and distinct answered on the connection's thread without the GIL (native_dispatch.h).
//
// Both read the last commit, as the dispatcher's handlers do for a command that takes part in no
// transaction, and answer exactly as they do: count the matches of `query` left after `skip`, at
// most |limit| of them; distinct the values at the dotted path `key` of the matches, in the order
// they are first met, each once. Two values are one distinct value as the dispatcher's Python
// comparison has them: numbers by their value whatever their kind, a bool never equal to a
// number, every NaN one value, documents whatever the order of their fields, arrays element by
// element. An array at the path is one value: it is not taken apart. A document without the path
// gives no value; a null stored there is one.
//
// The dispatcher keeps:
//   - every field but count's query, skip and limit and distinct's key and query (hint,
//     collation, readConcern, maxTimeMS, comment, ...), a field given twice, and any value the
//     dispatcher refuses (a null query, skip or limit is taken as absent here as there);
//   - a collection whose handle the connection has not opened yet, a reserved or `system.` name,
//     and every read while a transaction is open on the client or on the connection (the read
//     could belong to it);
//   - filters the engine refuses, that name $where, or whose keys repeat at any level;
//   - a distinct that meets, at its path, a value of a kind other than null, bool, the numbers
//     but Decimal128, string, ObjectId, a date of the years 1 to 9999, binary of subtype 0, or
//     documents and arrays of those; a document there whose keys repeat; values that would not
//     fit one reply;
//   - a read that fails for any reason but a stop (killOp, its client gone), which is answered by
//     why as the dispatcher answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/wire/codec/message.h"
#include "bson/raw.h"
#include "bson/value.h"

namespace nimbat::py {

struct ContextData;

enum class NativeReadKind { COUNT, DISTINCT };

// A count or distinct as its request gives it.
struct NativeReadRequest {
  NativeReadKind kind = NativeReadKind::COUNT;
  std::string_view collection;
  std::optional<bson::RawDocument> query;  // none: every document
  int64_t skip = 0;
  int64_t limit = 0;
  std::string_view key;      // distinct's path
  uint32_t fields_read = 0;  // the command's own fields met so far, one bit each
};

// The read command a request's first field `name` (with value `command`) names, or nullopt when
// it names none served here.
std::optional<NativeReadRequest> native_read_command(std::string_view name,
                                                     const bson::RawElement& command);

// Reads one of the command's own fields into `request`; false for a field or a value the
// dispatcher must read.
bool read_native_read_field(const bson::RawElement& field, NativeReadRequest& request);

// The reply to `request` on database `db` (without its operationTime and $clusterTime), with the
// dispatcher's bookkeeping done (the session `session_key` touched and held while it runs, the
// operation listed as a query, the opcounters, top, the slow-operation log); or nullopt with
// nothing counted, for the dispatcher's way. `msg` is the request, as the operation list shows it.
std::optional<bson::Document> native_read_reply(ContextData& data, const std::string& db,
                                                const std::optional<std::string>& session_key,
                                                const NativeReadRequest& request,
                                                const wire::OpMsg& msg);

}  // namespace nimbat::py
