// Process-lifetime table names.
//
// Table names are handed to the storage engine many times over a process's life (every cursor
// read and every buffered commit names its table); interning keeps one lasting copy per distinct
// name instead of one per use. Copies are never freed, so the returned view stays valid for the
// rest of the process.
#pragma once

#include <string_view>

namespace nimbat::engine {

// The interned copy of `name`; equal names give the same copy. Thread-safe.
std::string_view intern_table_name(std::string_view name);

}  // namespace nimbat::engine
