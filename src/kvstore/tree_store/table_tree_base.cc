/*
 * Turns table definitions into the bytes kept in the table directory and back, and decides whether
 * a stored table may be opened as the caller asks. Encoding writes a fixed part followed by two
 * type names, and decoding reads the same offsets, so the two must change together. A damaged
 * record comes back as a StorageError, while a readable record that does not fit the request gives
 * a TableError. The stored key type name also picks the comparison function for the table's tree,
 * so it is more than a label.
 */
#include "kvstore/tree_store/table_tree_base.h"

#include <limits>

#include "kvstore/tree_store/page_layout.h"

namespace nimbat::tarn {
namespace {

// Offset at which the key type name starts: the last fixed field is the u32 at 60. decode refuses
// anything shorter before it touches a field, which keeps its fixed-offset reads in bounds.
constexpr size_t RECORD_FIXED_BYTES = 64;

StorageError corrupted_definition(const std::string& what) {
  return StorageError::corrupted("Table definition corrupted. " + what);
}

}  // namespace

// Takes one code point at a time: the lead byte gives the length and the top bits, and each
// continuation byte adds six more. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC, which passes because
// three bytes need at least 0x800. Empty input is valid.
bool is_valid_utf8(ByteView bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t b = bytes[i];
    size_t len;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      // Stray continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up cannot start a sequence.
      return false;
    }
    // A sequence cut off by the end of input must be refused before the loop reads its
    // continuation bytes.
    if (i + len > bytes.size()) return false;
    for (size_t j = 1; j < len; ++j) {
      if ((bytes[i + j] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + j] & 0x3F);
    }
    static constexpr uint32_t MIN_FOR_LEN[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values past
    // the Unicode range (F4 90 80 80 gives 0x110000) and UTF-16 surrogates.
    if (cp < MIN_FOR_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// ---- TypeName

std::vector<uint8_t> TypeName::encode() const {
  std::vector<uint8_t> out;
  out.reserve(1 + name.size());
  // Stored shifted by one, so a zero byte is not a valid class. Only classes 0 and 1 survive the
  // round trip through decode.
  out.push_back(static_cast<uint8_t>(type_class + 1));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Result<TypeName, StorageError> TypeName::decode(ByteView bytes) {
  if (bytes.empty()) return fail(corrupted_definition("Type name is empty"));
  if (bytes[0] != 1 && bytes[0] != 2) {
    return fail(corrupted_definition("Unknown type name class " + std::to_string(bytes[0])));
  }
  ByteView text = bytes.subspan(1);
  if (!is_valid_utf8(text)) return fail(corrupted_definition("Type name is not UTF-8"));
  return TypeName{static_cast<uint8_t>(bytes[0] - 1), std::string(text.begin(), text.end())};
}

// ---- TableDefinitionRecord

TableDefinitionRecord TableDefinitionRecord::for_types(const TableTypes& types) {
  // Kind, length, root and alignments keep their defaults; the alignment of 1 is what check_types
  // later demands.
  TableDefinitionRecord record;
  record.fixed_key_size = types.key_width;
  record.fixed_value_size = types.value_width;
  record.key_type = TypeName::internal(types.key_type);
  record.value_type = TypeName::internal(types.value_type);
  return record;
}

std::vector<uint8_t> TableDefinitionRecord::encode() const {
  std::vector<uint8_t> key_name = key_type.encode();
  std::vector<uint8_t> value_name = value_type.encode();
  NB_INVARIANT(key_name.size() <= std::numeric_limits<uint32_t>::max(),
               "key type name beyond 32-bit length");
  // Starting from zeros lets the absent optionals below be skipped, as their presence bytes
  // already read as "absent".
  std::vector<uint8_t> out(RECORD_FIXED_BYTES, 0);
  out[0] = kind == TableKind::Multimap ? MULTIMAP_TABLE_KIND : PLAIN_TABLE_KIND;
  store_u64_le(&out[1], table_length);
  if (root) {
    out[9] = 1;
    root->to_le_bytes(&out[10]);
  }
  if (fixed_key_size) {
    out[42] = 1;
    store_u32_le(&out[43], *fixed_key_size);
  }
  if (fixed_value_size) {
    out[47] = 1;
    store_u32_le(&out[48], *fixed_value_size);
  }
  store_u32_le(&out[52], key_alignment);
  store_u32_le(&out[56], value_alignment);
  // Only the key name's length is stored. Bytes appended after the value name would be decoded as
  // part of that name.
  store_u32_le(&out[60], static_cast<uint32_t>(key_name.size()));
  out.insert(out.end(), key_name.begin(), key_name.end());
  out.insert(out.end(), value_name.begin(), value_name.end());
  return out;
}

Result<TableDefinitionRecord, StorageError> TableDefinitionRecord::decode(ByteView bytes) {
  if (bytes.size() < RECORD_FIXED_BYTES) {
    return fail(
        corrupted_definition("Record of " + std::to_string(bytes.size()) + " bytes is too short"));
  }
  TableDefinitionRecord record;
  uint8_t kind = bytes[0];
  if (kind == 1 || kind == 2) {
    return fail(
        corrupted_definition("Record of the legacy format (kind " + std::to_string(kind) + ")"));
  }
  if (kind != PLAIN_TABLE_KIND && kind != MULTIMAP_TABLE_KIND) {
    return fail(corrupted_definition("Unknown table kind " + std::to_string(kind)));
  }
  record.kind = kind == MULTIMAP_TABLE_KIND ? TableKind::Multimap : TableKind::Normal;
  record.table_length = load_u64_le(&bytes[1]);
  if (bytes[9] != 0) record.root = BtreeRoot::from_le_bytes(&bytes[10]);
  if (bytes[42] != 0) record.fixed_key_size = load_u32_le(&bytes[43]);
  if (bytes[47] != 0) record.fixed_value_size = load_u32_le(&bytes[48]);
  record.key_alignment = load_u32_le(&bytes[52]);
  record.value_alignment = load_u32_le(&bytes[56]);
  // Held in 64 bits so that the sum below cannot wrap for a length near the u32 limit. For "()" as
  // both types, each name encodes to 3 bytes, the record is 70 bytes long, and 64 + 3 + 1 = 68
  // fits.
  uint64_t key_name_len = load_u32_le(&bytes[60]);
  // Both type names need at least their class byte.
  if (RECORD_FIXED_BYTES + key_name_len + 1 > bytes.size()) {
    return fail(corrupted_definition("Key type name of " + std::to_string(key_name_len) +
                                     " bytes runs past the record's " +
                                     std::to_string(bytes.size()) + " bytes"));
  }
  record.key_type = NB_TRY(TypeName::decode(bytes.subspan(RECORD_FIXED_BYTES, key_name_len)));
  record.value_type = NB_TRY(TypeName::decode(bytes.subspan(RECORD_FIXED_BYTES + key_name_len)));
  return record;
}

Status<TableError> TableDefinitionRecord::check_types(std::string_view table_name) const {
  if (kind == TableKind::Multimap) {
    return fail(TableError::table_is_multimap(std::string(table_name)));
  }
  if (key_alignment != 1) {
    return fail(TableError::type_definition_changed(key_type.name, key_alignment, fixed_key_size));
  }
  if (value_alignment != 1) {
    return fail(
        TableError::type_definition_changed(value_type.name, value_alignment, fixed_value_size));
  }
  return {};
}

Status<TableError> TableDefinitionRecord::check_requested_types(std::string_view table_name,
                                                                const TableTypes& requested) const {
  // Compares class and name together, so a stored class 1 type does not match a requested type of
  // the same name.
  if (key_type != TypeName::internal(requested.key_type) ||
      value_type != TypeName::internal(requested.value_type)) {
    return fail(
        TableError::table_type_mismatch(std::string(table_name), key_type.name, value_type.name));
  }
  // Both sides are optionals: a variable width equals only another variable width, never a fixed
  // one. The error carries the stored width, not the requested one.
  if (fixed_key_size != requested.key_width) {
    return fail(TableError::type_definition_changed(std::string(requested.key_type), key_alignment,
                                                    fixed_key_size));
  }
  if (fixed_value_size != requested.value_width) {
    return fail(TableError::type_definition_changed(std::string(requested.value_type),
                                                    value_alignment, fixed_value_size));
  }
  return {};
}

TreeTypes TableDefinitionRecord::tree_types() const {
  KeyOrder order = key_order_for(key_type, fixed_key_size);
  if (kind == TableKind::Multimap) return TreeTypes{order, std::nullopt};
  return TreeTypes{order, fixed_value_size};
}

// Looks at the name alone, not the class; names without a branch, "&[u8]" among them, fall back to
// byte order. Existing trees are laid out in the order chosen here, so giving a name another
// comparator would make searches in stored tables miss their keys.
KeyOrder key_order_for(const TypeName& key_type, std::optional<uint32_t> fixed_width) {
  KeyCompareFn compare = compare_bytes;
  if (key_type.name == TYPE_NAME_SAVEPOINT_ID) {
    compare = compare_u64_keys;
  } else if (key_type.name == TYPE_NAME_PAGINATED_KEY) {
    compare = compare_paginated_keys;
  } else if (key_type.name == TYPE_NAME_ALLOCATOR_STATE_KEY) {
    compare = compare_allocator_state_keys;
  } else if (key_type.name == TYPE_NAME_UNIT) {
    compare = compare_unit_keys;
  }
  return KeyOrder{fixed_width, compare};
}

}  // namespace nimbat::tarn
