// Bringing a file written by an earlier build to one set of tables per database name.
//
// An earlier build named a collection's tables by the collection name alone, whatever database
// name wrote it, so every database name saw every collection; each database name that wrote a
// collection made an oplog table "__oplog_{db}_{collection}" for it (namespaces.h). At open, in
// one commit:
// - a collection table that exactly one database name wrote (every reading of every earlier oplog
//   table that can name it names the same database, whose name fits) moves under that database's
//   prefix with the tables its catalogue owns;
// - an earlier oplog table whose name reads one way only becomes the oplog table of its namespace
//   (namespace_oplog_table_name), with its trim point.
// Every other collection table of the earlier build (written by several database names, or by
// none that the oplog tables name) stays where it is, shared by every database name until it is
// dropped. A crash leaves the file as it was and the next open does the move again; a file with
// nothing to move costs one listing of its tables and no commit.
#pragma once

#include <memory>

#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// Moves what can be moved (above) in the file of `root` (a database without a prefix) and returns
// the collection tables every database name shares. Storage failures are returned; nothing is
// moved then.
Result<std::shared_ptr<SharedCollectionTables>, EngineError> bring_namespaces_to_current_form(
    const Database& root);

}  // namespace nimbat::engine
