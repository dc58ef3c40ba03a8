#include "bindings/wire/dispatch/native_listings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/client/collection_validation.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/protocol/namespace_rules.h"
#include "bindings/wire/sessions/context.h"
#include "bson/codec.h"
#include "bson/utf8.h"
#include "engine/index/catalogue.h"
#include "engine/index/collection_options.h"
#include "engine/query/matcher.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::py {
namespace {

// ---- the request ------------------------------------------------------------------------------

// The dispatcher reads nameOnly by its Python truth: only the kinds whose truth is plain here.
std::optional<bool> truth_of(const bson::RawElement& field) {
  switch (field.kind) {
    case bson::Kind::Boolean:
      return field.as_bool();
    case bson::Kind::Int32:
      return field.as_int32().value_or(0) != 0;
    case bson::Kind::Int64:
      return field.as_int64().value_or(0) != 0;
    case bson::Kind::Double:
      return field.as_double().value_or(0) != 0;  // NaN is true, as it is in Python
    case bson::Kind::Null:
      return false;
    default:
      return std::nullopt;
  }
}

// `cursor`: a document with at most a batchSize that is a positive Int32 or Int64, the only form
// the dispatcher reads as the number given (a Double it reads as the default).
bool read_cursor(const bson::RawElement& field, NativeListingRequest& request) {
  if (field.kind != bson::Kind::Document) return false;
  const std::optional<bson::RawDocument> cursor = field.as_document();
  if (!cursor) return false;
  auto it = cursor->iter();
  bool seen_batch_size = false;
  while (true) {
    auto element = it.next();
    if (!element) return false;
    if (!*element) return true;
    const bson::RawElement& option = **element;
    if (option.key != "batchSize" || seen_batch_size) return false;
    seen_batch_size = true;
    std::optional<int64_t> size;
    if (option.kind == bson::Kind::Int32) size = option.as_int32();
    if (option.kind == bson::Kind::Int64) size = option.as_int64();
    if (!size || *size <= 0) return false;
    request.batch_size = *size;
  }
}

// ---- documents as the dispatcher sees them ------------------------------------------------------

// The filter the dispatcher would match entries with: none for an absent, null or empty one;
// nullopt when it would refuse it or read it otherwise.
std::optional<std::optional<engine::CompiledFilter>> listing_filter(
    const NativeListingRequest& request) {
  using Filter = std::optional<engine::CompiledFilter>;
  if (!request.filter) return Filter();
  auto filter = request.filter->to_document();
  if (!filter) return std::nullopt;
  if (filter->empty()) return Filter();
  if (!runs_as_it_stands(*filter)) return std::nullopt;
  return Filter(engine::CompiledFilter::compile(*filter));
}

// ---- the database -----------------------------------------------------------------------------

// What the connection's handle of a database gives a listing, copied out of it: the context keeps
// its handles while it lives, and these are never replaced.
struct ListedDatabase {
  std::shared_ptr<engine::Database> database;
  std::shared_ptr<CollectionOptionsCache> options;
};

// The database `db` as the connection holds it, when the listing reads what the dispatcher's
// would: the last commit, with no transaction open on the client or the connection.
std::optional<ListedDatabase> listed_database(ContextData& data, const std::string& db) {
  const DbData* db_data = opened_database(data, db);
  if (db_data == nullptr || !db_data->database || !db_data->options || !db_data->txn_slot ||
      !outside_transactions(data, *db_data->txn_slot)) {
    return std::nullopt;
  }
  return ListedDatabase{db_data->database, db_data->options};
}

// ---- listCollections ----------------------------------------------------------------------------

// The name-based (SHA-1, version 5) UUID of `name` in the DNS namespace, as Python's uuid5 makes
// it.
std::optional<bson::Binary> name_uuid(std::string_view name) {
  static constexpr std::array<uint8_t, 16> DNS_NAMESPACE = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad,
                                                            0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                                            0x4f, 0xd4, 0x30, 0xc8};
  std::vector<uint8_t> input(DNS_NAMESPACE.begin(), DNS_NAMESPACE.end());
  input.insert(input.end(), name.begin(), name.end());
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1 ||
      size < 16) {
    return std::nullopt;
  }
  bson::Binary uuid{4, std::vector<uint8_t>(digest.begin(), digest.begin() + 16)};
  uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0f) | 0x50);
  uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

// The stored options of collection `name` as listCollections shows them ({} for the defaults),
// or nullopt when they are damaged (the dispatcher reports it).
std::optional<bson::Document> listed_options(const ListedDatabase& listed, std::string_view name) {
  const CollectionOptionsCache::Entry entry =
      listed.options->find(listed.database->table_name_for(name));
  bson::Document shown;
  if (!entry) return shown;
  if (!*entry) return std::nullopt;
  const engine::CollectionOptions& options = **entry;
  if (options.validator) {
    shown.append("validator", bson::Value(bson::Document{{"$jsonSchema", *options.validator}}));
  }
  shown.append("validationLevel", bson::Value(engine::validation_level_name(options.level)));
  shown.append("validationAction", bson::Value(engine::validation_action_name(options.action)));
  return shown;
}

std::optional<std::vector<bson::Document>> collection_entries(const ListedDatabase& listed,
                                                              const std::string& db,
                                                              const NativeListingRequest& request) {
  const auto filter = listing_filter(request);
  if (!filter) return std::nullopt;
  auto names = engine::collection_names(*listed.database);
  if (!names) return std::nullopt;
  std::vector<bson::Document> entries;
  for (const std::string& name : *names) {
    if (!bson::is_valid_utf8(name)) return std::nullopt;
    bson::Document entry;
    entry.append("name", name);
    entry.append("type", std::string("collection"));
    if (!request.name_only) {
      std::optional<bson::Document> options = listed_options(listed, name);
      std::optional<bson::Binary> uuid = name_uuid(db + "." + name);
      if (!options || !uuid) return std::nullopt;
      bson::Document info;
      info.append("readOnly", false);
      info.append("uuid", std::move(*uuid));
      entry.append("options", std::move(*options));
      entry.append("info", std::move(info));
    }
    if (*filter) {
      auto matched = (*filter)->matches(entry);
      if (!matched) return std::nullopt;
      if (!*matched) continue;
    }
    entries.push_back(std::move(entry));
    // Past the first batch already: the dispatcher keeps the rest for a cursor.
    if (entries.size() > static_cast<uint64_t>(request.batch_size)) return std::nullopt;
  }
  return entries;
}

// ---- listIndexes ------------------------------------------------------------------------------

bson::Document id_index_entry(const std::string& ns) {
  bson::Document entry;
  entry.append("v", int32_t{2});
  entry.append("key", bson::Document{{"_id", bson::Value(int32_t{1})}});
  entry.append("name", std::string("_id_"));
  entry.append("ns", ns);
  return entry;
}

std::optional<bson::Document> index_entry(const engine::IndexSpec& spec, const std::string& ns) {
  if (!bson::is_valid_utf8(spec.name)) return std::nullopt;
  bson::Document entry;
  entry.append("v", int32_t{2});
  entry.append("key", spec.keys);
  entry.append("name", spec.name);
  entry.append("ns", ns);
  const engine::IndexOptions& options = spec.options;
  if (options.unique) entry.append("unique", true);
  if (options.sparse) entry.append("sparse", true);
  if (options.expire_after_seconds) {
    // The catalogue cannot give a larger one back (the dispatcher fails on it).
    if (*options.expire_after_seconds > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    entry.append("expireAfterSeconds", static_cast<int64_t>(*options.expire_after_seconds));
  }
  if (options.partial_filter_expression) {
    entry.append("partialFilterExpression", *options.partial_filter_expression);
  }
  if (options.collation) entry.append("collation", *options.collation);
  if (options.index_type) {
    entry.append("type", std::string(engine::index_type_name(*options.index_type)));
  }
  return entry;
}

std::optional<std::vector<bson::Document>> index_entries(const ListedDatabase& listed,
                                                         const std::string& db,
                                                         std::string_view coll) {
  if (!wire::check_namespace(db, coll)) return std::nullopt;
  auto names = engine::collection_names(*listed.database);
  if (!names || !std::binary_search(names->begin(), names->end(), coll)) return std::nullopt;
  engine::Collection collection =
      engine::Collection::open_existing(engine::TarnBackend(listed.database->storage()),
                                        std::string(coll), listed.database->table_name_for(coll));
  auto specs = engine::load_index_specs(collection);
  if (!specs) return std::nullopt;
  const std::string ns = db + "." + std::string(coll);
  std::vector<bson::Document> entries{id_index_entry(ns)};
  for (const engine::IndexSpec& spec : **specs) {
    std::optional<bson::Document> entry = index_entry(spec, ns);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// {cursor: {id: 0, ns, firstBatch: entries}, ok: 1.0} when the entries all go in the first batch
// as the dispatcher would cut it.
std::optional<bson::Document> whole_listing_reply(const std::string& ns,
                                                  std::vector<bson::Document> entries,
                                                  int64_t batch_size) {
  if (entries.size() > static_cast<uint64_t>(batch_size)) return std::nullopt;
  size_t bytes = 0;
  bson::Array batch;
  for (bson::Document& entry : entries) {
    if (any_document(entry, has_repeated_key)) return std::nullopt;
    auto size = bson::encoded_size(entry);
    if (!size) return std::nullopt;
    bytes += *size;
    if (bytes > MAX_BATCH_BYTES) return std::nullopt;
    batch.emplace_back(std::move(entry));
  }
  return first_batch_reply(ns, std::move(batch));
}

}  // namespace

std::optional<NativeListingRequest> native_listing_command(std::string_view name,
                                                           const bson::RawElement& command) {
  NativeListingRequest request;
  if (name == "listCollections") {
    request.kind = NativeListingKind::COLLECTIONS;
    return request;
  }
  if (name != "listIndexes") return std::nullopt;
  auto coll = name_text(command);
  if (!coll) return std::nullopt;
  request.kind = NativeListingKind::INDEXES;
  request.collection = *coll;
  return request;
}

bool read_listing_field(const bson::RawElement& field, NativeListingRequest& request) {
  // A repeated field is the dispatcher's, which keeps its last value.
  auto once = [](bool& seen) { return !std::exchange(seen, true); };
  if (field.key == "cursor") return once(request.seen_cursor) && read_cursor(field, request);
  if (request.kind != NativeListingKind::COLLECTIONS) return false;
  if (field.key == "filter") {
    if (!once(request.seen_filter)) return false;
    if (field.kind == bson::Kind::Null) return true;
    if (field.kind != bson::Kind::Document) return false;
    request.filter = field.as_document();
    return request.filter.has_value();
  }
  if (field.key == "nameOnly") {
    const std::optional<bool> truth = truth_of(field);
    if (!once(request.seen_name_only) || !truth) return false;
    request.name_only = *truth;
    return true;
  }
  // Without logins (the only way here) the dispatcher lists every collection whatever it says.
  if (field.key == "authorizedCollections") return once(request.seen_authorized);
  return false;
}

std::optional<bson::Document> native_listing_reply(ContextData& data, const std::string& db,
                                                   const NativeListingRequest& request) {
  const std::optional<ListedDatabase> listed = listed_database(data, db);
  if (!listed) return std::nullopt;
  if (request.kind == NativeListingKind::COLLECTIONS) {
    auto entries = collection_entries(*listed, db, request);
    if (!entries) return std::nullopt;
    return whole_listing_reply(db + ".$cmd.listCollections", std::move(*entries),
                               request.batch_size);
  }
  auto entries = index_entries(*listed, db, request.collection);
  if (!entries) return std::nullopt;
  return whole_listing_reply(db + ".$cmd.listIndexes." + std::string(request.collection),
                             std::move(*entries), request.batch_size);
}

}  // namespace nimbat::py
