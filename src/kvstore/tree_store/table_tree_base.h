// Table definitions: what the table directory stores under each table name.
//
// TableDefinitionRecord bytes (little-endian):
//   0    1   kind: 3 = plain table, 4 = multimap table (1 and 2 are an older format, refused)
//   1    8   table length (entries; 0 without a root)
//   9    1   root present (any non-zero byte)
//   10   32  root BtreeRoot: packed page number, checksum, length (zeros when absent)
//   42   1   fixed key width present
//   43   4   fixed key width (u32; 0 when absent)
//   47   1   fixed value width present
//   48   4   fixed value width (u32; 0 when absent)
//   52   4   key alignment (u32)
//   56   4   value alignment (u32)
//   60   4   L = length of the encoded key type name
//   64   L   key TypeName
//   64+L ..  value TypeName (the rest of the record)
//
// TypeName bytes: one byte class + 1 (1 or 2; everything this engine writes has class 0), then the
// type's name in UTF-8. Names in use: "&[u8]" (variable), "()" (width 0), "tarn::SavepointId" (8),
// "tarn::SerializedSavepoint" (variable), "tarn::TransactionIdWithPagination" (16),
// "tarn::PageList" (variable), "tarn::AllocatorStateKey" (5); all of alignment 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/key_order.h"
#include "kvstore/tree_store/page_store/base.h"

namespace nimbat::tarn {

struct TypeName {
  uint8_t type_class = 0;
  std::string name;

  static TypeName internal(std::string_view name) { return TypeName{0, std::string(name)}; }

  std::vector<uint8_t> encode() const;
  // Corrupted for an empty encoding, a class byte other than 1 or 2, or a name that is not UTF-8.
  static Result<TypeName, StorageError> decode(ByteView bytes);

  friend bool operator==(const TypeName&, const TypeName&) = default;
};

inline constexpr std::string_view TYPE_NAME_BYTES = "&[u8]";
inline constexpr std::string_view TYPE_NAME_UNIT = "()";
inline constexpr std::string_view TYPE_NAME_SAVEPOINT_ID = "tarn::SavepointId";
inline constexpr std::string_view TYPE_NAME_SERIALIZED_SAVEPOINT = "tarn::SerializedSavepoint";
inline constexpr std::string_view TYPE_NAME_PAGINATED_KEY = "tarn::TransactionIdWithPagination";
inline constexpr std::string_view TYPE_NAME_PAGE_LIST = "tarn::PageList";
inline constexpr std::string_view TYPE_NAME_ALLOCATOR_STATE_KEY = "tarn::AllocatorStateKey";

enum class TableKind : uint8_t { Normal, Multimap };

// The key and value types a table is opened with: names, widths and the key order.
struct TableTypes {
  std::string_view key_type;
  std::optional<uint32_t> key_width;
  std::string_view value_type;
  std::optional<uint32_t> value_width;
  KeyOrder key_order;

  TreeTypes tree_types() const { return TreeTypes{key_order, value_width}; }
};

// The document engine's tables.
inline constexpr TableTypes BYTES_TABLE_TYPES{TYPE_NAME_BYTES, std::nullopt, TYPE_NAME_BYTES,
                                              std::nullopt, BYTES_KEY_ORDER};

struct TableDefinitionRecord {
  static constexpr uint8_t PLAIN_TABLE_KIND = 3;
  static constexpr uint8_t MULTIMAP_TABLE_KIND = 4;

  TableKind kind = TableKind::Normal;
  uint64_t table_length = 0;
  std::optional<BtreeRoot> root;
  std::optional<uint32_t> fixed_key_size;
  std::optional<uint32_t> fixed_value_size;
  uint32_t key_alignment = 1;
  uint32_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  // A new, empty plain table of these types.
  static TableDefinitionRecord for_types(const TableTypes& types);

  std::vector<uint8_t> encode() const;
  // Corrupted (never a read past the end) for a damaged record.
  static Result<TableDefinitionRecord, StorageError> decode(ByteView bytes);

  // The checks every lookup of a plain table makes: not a multimap table, alignments of 1.
  Status<TableError> check_types(std::string_view table_name) const;
  // The checks of a typed open: stored type names and fixed widths equal the requested ones.
  Status<TableError> check_requested_types(std::string_view table_name,
                                           const TableTypes& requested) const;

  // The order and widths the table's own tree is read with. A multimap table's tree holds value
  // collections, which are of variable width.
  TreeTypes tree_types() const;
};

// Whether the bytes are well-formed UTF-8 (table and type names must be).
bool is_valid_utf8(ByteView bytes);

// The key order of a stored key type (byte order for a type this engine does not know).
KeyOrder key_order_for(const TypeName& key_type, std::optional<uint32_t> fixed_width);

}  // namespace nimbat::tarn
