#include "engine/storage/table_names.h"

#include <mutex>
#include <string>
#include <unordered_set>

namespace nimbat::engine {
namespace {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct NameMap {
  std::mutex mutex;
  // Node-based, so the strings never move once inserted; guarded by `mutex`.
  std::unordered_set<std::string, NameHash, std::equal_to<>> names;
};

NameMap& name_map() {
  // Deliberately leaked: interned names must outlive every static destructor that might still
  // name a table.
  static NameMap* map = new NameMap();
  return *map;
}

}  // namespace

std::string_view intern_table_name(std::string_view name) {
  NameMap& map = name_map();
  std::lock_guard<std::mutex> lock(map.mutex);
  auto it = map.names.find(name);
  if (it == map.names.end()) it = map.names.emplace(name).first;
  return *it;
}

}  // namespace nimbat::engine
