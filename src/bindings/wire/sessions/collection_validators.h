// Collection validators shared by every connection of a server.
//
// A validator lives on a collection handle, and each connection of a server keeps handles of its
// own. The validator that create or collMod gives a collection on one connection is recorded here,
// per open database and collection name, and handed to the handle of that collection whenever a
// command of any connection reaches it: every client is held to it for as long as the database is
// open. Nothing is stored in the data directory. All of it needs the GIL, which guards the table.
#pragma once

#include <memory>
#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::engine {
class Database;
}

namespace nimbat::py {

// Records the validator the collection handle `coll` carries now (None: none) as its collection's.
void record_collection_validator(PyObject* coll);

// Gives the collection handle `coll` the validator recorded for its collection, if any was.
FallibleVoid adopt_collection_validator(PyObject* coll);

// Forgets the validator of a dropped collection; moves it with a renamed one.
void forget_collection_validator(const std::shared_ptr<engine::Database>& database,
                                 std::string_view name);
// Forgets the validators of every collection of a dropped database.
void forget_database_validators(const std::shared_ptr<engine::Database>& database);
void move_collection_validator(const std::shared_ptr<engine::Database>& from_database,
                               std::string_view from,
                               const std::shared_ptr<engine::Database>& to_database,
                               std::string_view to);

}  // namespace nimbat::py
