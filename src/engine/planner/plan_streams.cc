#include "engine/planner/plan_streams.h"

#include <utility>

#include "engine/collection/document_keys.h"
#include "engine/query/matcher.h"

namespace nimbat::engine {

namespace {

Result<bool, EngineError> test_filter(const CompiledFilter& filter, const bson::Document& doc) {
  auto matched = filter.matches(doc);
  if (!matched) return fail(EngineError::query(std::move(matched).error()));
  return *matched;
}

class CollectionScanStream final : public MatchStream {
 public:
  CollectionScanStream(const Collection& collection, const bson::Document& filter)
      : cursor_(collection.backend().open_cursor(collection.table_name())),
        filter_(CompiledFilter::compile(filter)) {}

  Result<std::optional<bson::Document>, EngineError> next() override {
    while (true) {
      if (auto stepped = cursor_.next(); !stepped) {
        if (stepped.error().is_not_found()) return std::nullopt;
        return fail(EngineError(std::move(stepped).error()));
      }
      auto value = cursor_.value_view();
      if (!value)
        return fail(EngineError(BackendError::not_found(std::string(CURSOR_NOT_POSITIONED))));
      bson::Document doc = NB_TRY(document_from_bytes(*value));
      if (NB_TRY(test_filter(filter_, doc))) return doc;
    }
  }

 private:
  TarnCursor cursor_;
  CompiledFilter filter_;
};

class IndexFetchStream final : public MatchStream {
 public:
  IndexFetchStream(const Collection& collection, std::string key_table,
                   std::vector<KeyRange> ranges, tarn::Direction direction,
                   const bson::Document& filter)
      : walker_(collection.backend().open_cursor(key_table), std::move(ranges), direction),
        fetcher_(collection),
        filter_(CompiledFilter::compile(filter)) {}

  Result<std::optional<bson::Document>, EngineError> next() override {
    while (NB_TRY(walker_.advance())) {
      std::string id_text = NB_TRY(walker_.cursor().get_value_str());
      auto doc = NB_TRY(fetcher_.fetch(id_text));
      if (!doc) continue;
      if (NB_TRY(test_filter(filter_, *doc))) return std::move(*doc);
    }
    return std::nullopt;
  }

 private:
  KeyRowWalker walker_;
  DocumentFetcher fetcher_;
  CompiledFilter filter_;
};

}  // namespace

KeyRowWalker::KeyRowWalker(TarnCursor cursor, std::vector<KeyRange> ranges,
                           tarn::Direction direction)
    : cursor_(std::move(cursor)), ranges_(std::move(ranges)), direction_(direction) {}

Result<bool, BackendError> KeyRowWalker::advance() {
  while (true) {
    if (!in_range_) {
      if (ranges_started_ == ranges_.size()) return false;
      const size_t i = direction_ == tarn::Direction::Forward
                           ? ranges_started_
                           : ranges_.size() - 1 - ranges_started_;
      ++ranges_started_;
      const KeyRange& r = ranges_[i];
      const tarn::Bound end =
          r.end_unbounded ? tarn::Bound::unbounded() : tarn::Bound::excluded(as_bytes(r.end));
      NB_CHECK(cursor_.seek(tarn::Bound::included(as_bytes(r.start)), end, direction_));
      in_range_ = true;
    }
    auto stepped = cursor_.next();
    if (stepped) return true;
    if (!stepped.error().is_not_found()) return fail(std::move(stepped).error());
    in_range_ = false;
  }
}

Result<std::optional<bson::Document>, EngineError> DocumentFetcher::fetch(
    std::string_view id_text) {
  if (!snapshot_) snapshot_.emplace(NB_TRY(backend_.read_snapshot()));
  auto found = NB_TRY(snapshot_->get(table_, as_bytes(id_text)));
  if (!found) return std::nullopt;
  return NB_TRY(document_from_bytes(found->value()));
}

std::unique_ptr<MatchStream> collection_scan_stream(const Collection& collection,
                                                    const bson::Document& filter) {
  return std::make_unique<CollectionScanStream>(collection, filter);
}

std::unique_ptr<MatchStream> index_fetch_stream(const Collection& collection, std::string key_table,
                                                std::vector<KeyRange> ranges,
                                                tarn::Direction direction,
                                                const bson::Document& filter) {
  return std::make_unique<IndexFetchStream>(collection, std::move(key_table), std::move(ranges),
                                            direction, filter);
}

}  // namespace nimbat::engine
