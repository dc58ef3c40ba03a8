#include "engine/oplog/change_events.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "bson/codec.h"
#include "engine/oplog/json_bridge.h"
#include "engine/oplog/oplog_key.h"
#include "engine/oplog/oplog_trim.h"
#include "engine/storage/table_incarnations.h"
#include "engine/storage/tarn_backend.h"
#include "engine/storage/tarn_cursor.h"
#include "engine/values/clock.h"

namespace nimbat::engine {
namespace {

// Stored rows read per catch-up step: enough to fill a batch, little enough to hold.
constexpr size_t CATCH_UP_CHUNK_ROWS = 256;

constexpr const char* TOKEN_GONE =
    "the change stream cannot resume: the oplog no longer holds the event of its resume token; "
    "reopen the change stream";

constexpr const char* HISTORY_REMOVED =
    "the change stream cannot resume: events after its position were removed from the oplog; "
    "reopen the change stream";

// Hands the pages the allocator keeps free back to the system, at most once a second: the events
// of an ended listener are many small blocks, which the allocator would otherwise keep for good.
void return_freed_memory() {
#ifdef __GLIBC__
  static std::atomic<int64_t> last_ms{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_ms.load(std::memory_order_relaxed);
  if (now - last < 1000 || !last_ms.compare_exchange_strong(last, now)) return;
  malloc_trim(0);
#endif
}

size_t string_size(const std::string& text) {
  // Short strings live inside their object.
  return text.size() > 15 ? text.size() + 1 : 0;
}

size_t json_size(const bson::JsonValue& value, int depth) {
  size_t size = sizeof(bson::JsonValue);
  if (depth > bson::JSON_MAX_DEPTH) return size;
  if (const auto* text = value.get_if<std::string>()) return size + string_size(*text);
  if (const auto* array = value.get_if<bson::JsonArray>()) {
    for (const bson::JsonValue& item : *array) size += json_size(item, depth + 1);
    return size;
  }
  if (const auto* object = value.get_if<bson::JsonObject>()) {
    for (const bson::JsonMember& member : *object) {
      size += sizeof(std::string) + string_size(member.key) + json_size(member.value, depth + 1);
    }
  }
  return size;
}

EngineChangeEvent make_event(const OplogEntry& entry, std::string_view oplog_key) {
  EngineChangeEvent event;
  event.operation_type = entry.op;
  const size_t dot = entry.ns.find('.');
  if (dot == std::string::npos) {
    event.database_name = entry.ns;
  } else {
    event.database_name = entry.ns.substr(0, dot);
    event.collection_name = entry.ns.substr(dot + 1);
  }
  event.document_key.append("_id", json_to_bson(entry.doc_id));
  event.ts = entry.ts;
  if (entry.op != "delete" && entry.payload) event.full_document = *entry.payload;
  event.oplog_key = std::string(oplog_key);
  return event;
}

ChangeStreamEnded history_lost(std::string message) {
  return {ChangeStreamEnded::Kind::HistoryLost, std::move(message)};
}

ChangeStreamEnded read_failed(const std::string& table, const BackendError& error) {
  return {ChangeStreamEnded::Kind::Failed,
          "reading the change stream's history from " + table + " failed: " + error.to_string()};
}

// What a snapshot of the table showed about a position: whether its row is stored, and whether a
// row older than it is, or its oldest row lies in the position's second.
struct StoredFacts {
  bool row_stored = false;
  bool older_row = false;
  bool in_first_second = false;
};

constexpr uint64_t NANOS_PER_SECOND = 1'000'000'000;

// The facts of a fresh snapshot, through `cursor` (reset afterwards).
Result<StoredFacts, ChangeStreamEnded> stored_facts(TarnCursor& cursor, const std::string& table,
                                                    const std::string& position,
                                                    bool position_is_row) {
  StoredFacts facts;
  if (position_is_row) {
    cursor.set_key(position);
    auto found = cursor.search();
    if (!found && !found.error().is_not_found()) {
      return std::unexpected(read_failed(table, found.error()));
    }
    facts.row_stored = found.has_value();
  } else {
    cursor.reset();
    Status<BackendError> first = cursor.next();
    if (!first && !first.error().is_not_found()) {
      return std::unexpected(read_failed(table, first.error()));
    }
    if (first) {
      auto key = cursor.get_key_str();
      if (!key) return std::unexpected(read_failed(table, key.error()));
      facts.older_row = *key < position;
      const std::optional<uint64_t> first = oplog_key_time(*key);
      const std::optional<uint64_t> at = oplog_key_time(position);
      facts.in_first_second = first && at && *first / NANOS_PER_SECOND == *at / NANOS_PER_SECOND;
    }
  }
  cursor.reset();
  return facts;
}

// Why the stream cannot continue after `position` in `table`, if it cannot, given what a snapshot
// showed (`facts`) and the table's trim point read now, after that snapshot, so that a removal
// the snapshot missed is seen. Removed rows are the oldest, so every change event after the
// position is still stored exactly when none after it was removed (oplog_trim.h). Besides, a row
// position must name a row that was stored (it is, or it lies within the removed rows), and a
// time needs proof that nothing after it was removed: an older row still stored, or a trim point,
// or the oldest stored row in the same second (a start at the cluster time of a reply just
// before the first write).
std::optional<ChangeStreamEnded> position_refused(const std::shared_ptr<tarn::Database>& storage,
                                                  const std::string& table,
                                                  const std::string& position, bool position_is_row,
                                                  StoredFacts facts) {
  auto trimmed = read_oplog_trim_point(*storage, table);
  if (!trimmed) return read_failed(table, trimmed.error());
  const std::optional<OplogTrimPoint>& point = *trimmed;
  if (point && position < point->events_removed_through) return history_lost(HISTORY_REMOVED);
  // A table dropped or renamed (its collection's, onto it or away) after the position took that
  // history with it; one dropped before starts a history of its own there.
  uint64_t ended_before = 0;
  {
    auto snapshot = TarnBackend(storage).read_snapshot();
    if (!snapshot) return read_failed(table, snapshot.error());
    auto incarnation = table_incarnation(*snapshot, table);
    if (!incarnation) return read_failed(table, incarnation.error());
    ended_before = incarnation->ended_before;
  }
  if (ended_before > oplog_key_time(position).value_or(0)) {
    return history_lost(
        "the change stream cannot resume: its collection was dropped or renamed after its "
        "position; reopen the change stream");
  }
  if (position_is_row && position == OPLOG_ORIGIN_KEY) return std::nullopt;
  if (position_is_row) {
    if (facts.row_stored || (point && position <= point->removed_through)) return std::nullopt;
    return history_lost(TOKEN_GONE);
  }
  if (facts.older_row || facts.in_first_second || point || ended_before != 0) return std::nullopt;
  return history_lost(
      "the change stream cannot start at that time: the oplog holds no history from before it; "
      "reopen the change stream without a start time");
}

}  // namespace

void publish_event(ChangeListenerRegistry& registry, const std::string& ns, bool only_its_own,
                   const std::function<EngineChangeEvent()>& make);

bool is_change_event_op(std::string_view op) {
  return op == "insert" || op == "update" || op == "delete" || op == "replace";
}

size_t approximate_size(const EngineChangeEvent& event) {
  size_t size = sizeof(EngineChangeEvent) + string_size(event.operation_type) +
                string_size(event.database_name) + string_size(event.collection_name) +
                string_size(event.oplog_key) + string_size(event.to_namespace);
  if (auto key = bson::encoded_size(event.document_key)) size += *key * 2;
  if (event.full_document) size += json_size(*event.full_document, 0);
  return size;
}

// ---- ChangeListener ---------------------------------------------------------------------------

struct ChangeListener::Shared {
  Shared(EngineChangeEvent made, std::shared_ptr<std::atomic<size_t>> registry_total)
      : event(std::move(made)), size(approximate_size(event)), total(std::move(registry_total)) {
    total->fetch_add(size, std::memory_order_relaxed);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { total->fetch_sub(size, std::memory_order_relaxed); }

  // Not changed while more than one holds it.
  EngineChangeEvent event;
  const size_t size;
  const std::shared_ptr<std::atomic<size_t>> total;
};

ChangeListener::ChangeListener(std::optional<std::string> watched_namespace, Filter filter)
    : namespace_(std::move(watched_namespace)), filter_(std::move(filter)) {}

Status<ChangeStreamEnded> ChangeListener::start_after(
    std::shared_ptr<tarn::Database> storage, std::string table, std::string position,
    bool position_is_row, std::weak_ptr<ChangeListenerRegistry> registry) {
  TarnBackend backend(storage);
  TarnCursor cursor = backend.open_cursor(table);
  auto facts = stored_facts(cursor, table, position, position_is_row);
  if (!facts) return std::unexpected(std::move(facts).error());
  if (auto refused = position_refused(storage, table, position, position_is_row, *facts)) {
    return std::unexpected(std::move(*refused));
  }
  std::lock_guard lock(mu_);
  handed_out_ = position_is_row ? position : oplog_position_key(*oplog_key_time(position));
  catch_up_ = CatchUp{std::move(storage), std::move(table), std::move(position), position_is_row,
                      std::move(registry)};
  return {};
}

Result<std::optional<EngineChangeEvent>, ChangeStreamEnded> ChangeListener::next() {
  auto pop_locked = [this]() -> std::optional<EngineChangeEvent> {
    if (queue_.empty()) return std::nullopt;
    SharedEvent shared = std::move(queue_.front());
    queue_.pop_front();
    sub_bytes_locked(shared->size);
    if (!shared->event.oplog_key.empty()) handed_out_ = shared->event.oplog_key;
    const std::string_view op = shared->event.operation_type;
    if (op == DROP_OP || op == RENAME_OP) {
      invalidate_locked(*shared);
    } else if (op == INVALIDATE_OP) {
      ended_ = ChangeStreamEnded{ChangeStreamEnded::Kind::Invalidated,
                                 "the change stream was invalidated: its collection was dropped "
                                 "or renamed"};
    }
    // The last holder takes the event rather than copying it: nobody else can reach it any more.
    if (shared.use_count() == 1) return std::move(shared->event);
    return shared->event;
  };
  {
    std::lock_guard lock(mu_);
    if (auto event = pop_locked()) return event;
    if (ended_) return std::unexpected(*ended_);
    if (!catch_up_ || closed_) return std::optional<EngineChangeEvent>();
  }
  std::lock_guard reading(catch_up_mu_);
  {
    std::lock_guard lock(mu_);
    if (auto event = pop_locked()) return event;
    if (ended_) return std::unexpected(*ended_);
    if (!catch_up_ || closed_) return std::optional<EngineChangeEvent>();
  }
  std::optional<ChangeStreamEnded> failure = read_stored_chunk();
  std::lock_guard lock(mu_);
  if (failure && !ended_) end_locked(std::move(*failure));
  if (auto event = pop_locked()) return event;
  if (ended_) return std::unexpected(*ended_);
  return std::optional<EngineChangeEvent>();
}

std::string ChangeListener::resume_position() const {
  std::lock_guard lock(mu_);
  // Events still queued sort after the last one handed out and at or before what a catch-up
  // passed, so the rows it passed count only once they are all handed out.
  if (!queue_.empty()) return handed_out_;
  return std::max(handed_out_, passed_);
}

std::optional<EngineChangeEvent> ChangeListener::try_pop() {
  auto event = next();
  if (!event) return std::nullopt;
  return std::move(*event);
}

std::optional<EngineChangeEvent> ChangeListener::pop_wait(std::chrono::milliseconds timeout) {
  if (auto event = try_pop()) return event;
  {
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, timeout, [this] { return !queue_.empty() || closed_ || ended_; });
  }
  return try_pop();
}

bool ChangeListener::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<ChangeStreamEnded> ChangeListener::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

size_t ChangeListener::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool ChangeListener::watches(const std::string& ns) const {
  return !namespace_ || namespace_->empty() || *namespace_ == ns;
}

bool ChangeListener::deliver_locked(SharedEvent event) {
  if (closed_ || ended_ || invalidating_) return false;
  add_bytes_locked(event->size);
  std::string key = event->event.oplog_key;
  held_.emplace(std::move(key), std::move(event));
  if (over_limit_locked()) {
    end_locked(history_lost(CHANGE_STREAM_FELL_BEHIND));
    return false;
  }
  return true;
}

void ChangeListener::release_locked(const std::optional<std::string>& bound) {
  // While stored rows are still being handed out, live events wait behind them.
  if (catch_up_ || held_.empty()) return;
  auto end = bound ? held_.lower_bound(*bound) : held_.end();
  if (end == held_.begin()) return;
  for (auto it = held_.begin(); it != end; ++it) queue_.push_back(std::move(it->second));
  held_.erase(held_.begin(), end);
  wake_.notify_all();
}

void ChangeListener::end_locked(ChangeStreamEnded reason) {
  // Swapped out so that the memory goes back now, not when the consumer comes.
  std::deque<SharedEvent>().swap(queue_);
  held_.clear();
  sub_bytes_locked(bytes_);
  catch_up_.reset();
  ended_ = std::move(reason);
  wake_.notify_all();
  return_freed_memory();
}

void ChangeListener::invalidate_locked(const Shared& ending) {
  std::deque<SharedEvent>().swap(queue_);
  held_.clear();
  sub_bytes_locked(bytes_);
  catch_up_.reset();
  invalidating_ = true;
  EngineChangeEvent invalidate;
  invalidate.operation_type = std::string(INVALIDATE_OP);
  invalidate.database_name = ending.event.database_name;
  invalidate.collection_name = ending.event.collection_name;
  invalidate.ts = ending.event.ts;
  invalidate.oplog_key = ending.event.oplog_key;
  auto shared = std::make_shared<Shared>(std::move(invalidate), ending.total);
  add_bytes_locked(shared->size);
  queue_.push_back(std::move(shared));
}

void ChangeListener::add_bytes_locked(size_t n) { bytes_ += n; }

void ChangeListener::sub_bytes_locked(size_t n) { bytes_ -= std::min(n, bytes_); }

bool ChangeListener::over_limit_locked() const {
  // One event alone is never too much: it is what a reader caught up with the writes holds, and a
  // stream ended for it would end again at every resume.
  const size_t events = queue_.size() + held_.size();
  return (bytes_ > limits_.max_bytes_per_listener && events > 1) ||
         events > limits_.max_events_per_listener;
}

void ChangeListener::mark_closed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wake_.notify_all();
}

// One step of handing out stored rows. The rows come from a snapshot taken now; the live events
// published since the listener was added sit in held_. At one instant (the registry mutex held, so
// nothing publishes or settles), every write with a key after `position` and below the oldest
// pending key has either committed before the snapshot (it is a stored row) or after it (then it
// published into held_), and every write still to come draws a key above all of these. So the
// rows and held events in that range, merged by key, continue the stream without a gap; when the
// snapshot ran to the table's end and nothing pending held it up, the stored history is done and
// the listener goes live.
std::optional<ChangeStreamEnded> ChangeListener::read_stored_chunk() {
  CatchUp at;
  {
    std::lock_guard lock(mu_);
    if (!catch_up_) return std::nullopt;
    at = *catch_up_;
  }
  std::shared_ptr<ChangeListenerRegistry> registry = at.registry.lock();
  if (!registry) return std::nullopt;

  TarnBackend backend(at.storage);
  TarnCursor cursor = backend.open_cursor(at.table);
  StoredFacts facts;
  if (!at.position_is_row) {
    auto found = stored_facts(cursor, at.table, at.position, false);
    if (!found) return std::move(found).error();
    facts = *found;
  }
  // Stand on the first row after the position; whether the position may be continued from is
  // decided once the chunk is read, against the trim point as it is then.
  Status<BackendError> step;
  bool on_row = false;
  cursor.set_key(at.position);
  auto near = cursor.search_near();
  if (!near && !near.error().is_not_found()) return read_failed(at.table, near.error());
  if (at.position_is_row) facts.row_stored = near && *near == 0;
  if (!near) {
    step = std::unexpected(BackendError::not_found("end of cursor"));
  } else if (*near == 1) {
    on_row = true;
  } else {
    step = cursor.next();
  }

  std::map<std::string, EngineChangeEvent> stored;
  std::string last_read;
  size_t read = 0;
  size_t stored_bytes = 0;
  bool at_end = false;
  // A chunk also stops at half the listener's byte limit, so that rows of large documents hand
  // out a few at a time instead of putting the stream over its limit by themselves, which would
  // end it at every resume from the same token.
  auto chunk_full = [&] {
    return read == CATCH_UP_CHUNK_ROWS || stored_bytes > limits_.max_bytes_per_listener / 2;
  };
  for (; !chunk_full(); ++read) {
    if (!on_row) {
      if (!step) {
        if (!step.error().is_not_found()) return read_failed(at.table, step.error());
        at_end = true;
        break;
      }
    }
    on_row = false;
    auto key = cursor.get_key_str();
    if (!key) return read_failed(at.table, key.error());
    std::optional<ByteView> value = cursor.value_view();
    if (!value) return read_failed(at.table, BackendError::other("positioned row has no value"));
    auto entry = decode_oplog_entry(*value);
    if (!entry) {
      return ChangeStreamEnded{
          ChangeStreamEnded::Kind::Failed,
          "oplog row " + *key + " cannot be read: " + entry.error().to_string()};
    }
    if (is_change_event_op(entry->op) && !entry->internal && watches(entry->ns)) {
      EngineChangeEvent event = make_event(*entry, *key);
      if (!filter_ || filter_(event)) {
        stored_bytes += approximate_size(event);
        stored.emplace(*key, std::move(event));
      }
    }
    last_read = std::move(*key);
    step = cursor.next();
  }
  if (!at_end && chunk_full() && !step) {
    if (!step.error().is_not_found()) return read_failed(at.table, step.error());
    at_end = true;
  }
  cursor.reset();
  if (auto refused =
          position_refused(at.storage, at.table, at.position, at.position_is_row, facts)) {
    return refused;
  }

  std::lock_guard registry_lock(registry->mu_);
  const std::optional<std::string> pending = registry->oldest_pending_locked(*this);
  std::lock_guard lock(mu_);
  if (!catch_up_ || closed_ || ended_) return std::nullopt;
  // The range handed out now: after the position, below the oldest pending write, and within
  // what the snapshot covered.
  auto in_range = [&](const std::string& key) {
    if (key <= at.position) return false;
    if (pending && key >= *pending) return false;
    return at_end || key <= last_read;
  };
  std::map<std::string, SharedEvent> merged;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->first <= at.position) {
      // Already among the stored rows handed out.
      sub_bytes_locked(it->second->size);
      it = held_.erase(it);
    } else if (in_range(it->first)) {
      sub_bytes_locked(it->second->size);
      merged.emplace(it->first, std::move(it->second));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  std::string reached = at.position;
  for (auto& [key, event] : stored) {
    if (!in_range(key)) continue;
    merged.emplace(key, std::make_shared<Shared>(std::move(event), registry->total_));
  }
  // Rows that publish nothing still move the position on.
  if (!last_read.empty() && in_range(last_read)) reached = last_read;
  for (auto& [key, event] : merged) {
    reached = std::max(reached, key);
    add_bytes_locked(event->size);
    queue_.push_back(std::move(event));
  }
  if (reached != at.position) {
    catch_up_->position = reached;
    catch_up_->position_is_row = true;
    passed_ = reached;
  }
  const bool held_up = pending && !last_read.empty() && last_read >= *pending;
  if (at_end && !held_up) {
    catch_up_.reset();
    release_locked(pending);
  }
  if (!queue_.empty()) wake_.notify_all();
  if (over_limit_locked()) return history_lost(CHANGE_STREAM_FELL_BEHIND);
  return std::nullopt;
}

// ---- ChangeListenerRegistry -------------------------------------------------------------------

ChangeListenerRegistry::ChangeListenerRegistry(ChangeListenerLimits limits) : limits_(limits) {}

void ChangeListenerRegistry::add(std::shared_ptr<ChangeListener> listener) {
  std::lock_guard lock(mu_);
  {
    std::lock_guard listener_lock(listener->mu_);
    listener->limits_ = limits_;
  }
  listeners_.push_back(std::move(listener));
}

Status<ChangeStreamEnded> ChangeListenerRegistry::add_at_end(
    std::shared_ptr<ChangeListener> listener, const std::shared_ptr<tarn::Database>& storage,
    const std::string& table) {
  std::lock_guard lock(mu_);
  // Read with the registry mutex held, so that nothing publishes meanwhile: every write already
  // published is a stored row, and every write not yet published is pending. The keys a pending
  // write draws from here on sort after every stored row; one that drew a key already holds the
  // position below that key.
  const Pending* oldest = nullptr;
  for (const Pending& pending : pending_) {
    if (pending.first_key.empty() || !listener->watches(pending.ns)) continue;
    if (!oldest || pending.first_key < oldest->first_key) oldest = &pending;
  }
  TarnCursor cursor = TarnBackend(storage).open_cursor(table);
  const tarn::Bound below =
      oldest ? tarn::Bound::excluded(as_bytes(oldest->first_key)) : tarn::Bound::unbounded();
  if (auto sought = cursor.seek(tarn::Bound::unbounded(), below, tarn::Direction::Reverse);
      !sought) {
    return std::unexpected(read_failed(table, sought.error()));
  }
  auto last = cursor.next_view();
  if (!last) return std::unexpected(read_failed(table, last.error()));
  std::string position = *last ? std::string(as_text((*last)->key)) : std::string(OPLOG_ORIGIN_KEY);
  cursor.reset();
  if (!*last) {
    // A table whose rows were all removed: the stream starts just after the cut, the last point
    // a resume can go on from without a gap (the origin is behind it).
    auto trimmed = read_oplog_trim_point(*storage, table);
    if (!trimmed) return std::unexpected(read_failed(table, trimmed.error()));
    if (*trimmed && (!oldest || (*trimmed)->removed_through < oldest->first_key)) {
      position = (*trimmed)->removed_through;
    }
    // A table made again after a drop or a rename starts its history there.
    auto snapshot = TarnBackend(storage).read_snapshot();
    if (!snapshot) return std::unexpected(read_failed(table, snapshot.error()));
    auto incarnation = table_incarnation(*snapshot, table);
    if (!incarnation) return std::unexpected(read_failed(table, incarnation.error()));
    const std::string ended = oplog_position_key(incarnation->ended_before);
    if (incarnation->ended_before != 0 && position < ended &&
        (!oldest || ended < oldest->first_key)) {
      position = ended;
    }
  }
  {
    std::lock_guard listener_lock(listener->mu_);
    listener->limits_ = limits_;
    listener->handed_out_ = std::move(position);
  }
  listeners_.push_back(std::move(listener));
  return {};
}

void ChangeListenerRegistry::close(const std::shared_ptr<ChangeListener>& listener) {
  {
    std::lock_guard lock(mu_);
    std::erase(listeners_, listener);
  }
  listener->mark_closed();
}

size_t ChangeListenerRegistry::size() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

// ---- PendingWrite ------------------------------------------------------------------------------

PendingWrite::PendingWrite(std::shared_ptr<ChangeListenerRegistry> registry, std::string ns)
    : registry_(std::move(registry)) {
  if (registry_) id_ = registry_->announce(std::move(ns));
}

PendingWrite::PendingWrite(PendingWrite&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

PendingWrite& PendingWrite::operator=(PendingWrite&& other) noexcept {
  if (this != &other) {
    settle();
    registry_ = std::move(other.registry_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PendingWrite::~PendingWrite() { settle(); }

void PendingWrite::drew(std::string_view first_key) {
  if (id_ != 0) registry_->narrow(id_, first_key);
}

void PendingWrite::settle() {
  if (id_ == 0) return;
  registry_->settle(std::exchange(id_, 0));
  registry_.reset();
}

uint64_t ChangeListenerRegistry::announce(std::string ns) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++last_pending_id_;
  pending_.push_back(Pending{id, std::move(ns), {}, now_nanos()});
  return id;
}

ChangeListenerRegistry::WriteActivity ChangeListenerRegistry::write_activity() const {
  std::lock_guard lock(mu_);
  // Read under the mutex: a write announced after this draws its keys from a later clock.
  WriteActivity activity{oplog_position_key(now_nanos()), last_pending_id_, !pending_.empty()};
  for (const Pending& pending : pending_) {
    activity.settled_below =
        std::min(activity.settled_below, pending.first_key.empty()
                                             ? oplog_position_key(pending.announced_nanos)
                                             : pending.first_key);
  }
  return activity;
}

void ChangeListenerRegistry::narrow(uint64_t id, std::string_view first_key) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [id](const Pending& pending) { return pending.id == id; });
  if (it == pending_.end()) return;
  const bool was_oldest = is_oldest_locked(*it);
  it->first_key = std::string(first_key);
  if (was_oldest) release_locked(it->ns);
}

void ChangeListenerRegistry::settle(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [id](const Pending& pending) { return pending.id == id; });
  if (it == pending_.end()) return;
  const bool was_oldest = is_oldest_locked(*it);
  std::string ns = std::move(it->ns);
  *it = std::move(pending_.back());
  pending_.pop_back();
  if (was_oldest) release_locked(ns);
}

bool ChangeListenerRegistry::is_oldest_locked(const Pending& changed) const {
  return std::none_of(pending_.begin(), pending_.end(), [&](const Pending& pending) {
    return pending.ns == changed.ns && pending.first_key < changed.first_key;
  });
}

void ChangeListenerRegistry::release_locked(const std::string& ns) {
  for (const std::shared_ptr<ChangeListener>& listener : listeners_) {
    if (!listener->watches(ns)) continue;
    std::optional<std::string> bound = oldest_pending_locked(*listener);
    std::lock_guard listener_lock(listener->mu_);
    listener->release_locked(bound);
  }
}

std::optional<std::string> ChangeListenerRegistry::oldest_pending_locked(
    const ChangeListener& listener) const {
  const Pending* oldest = nullptr;
  for (const Pending& pending : pending_) {
    if (!listener.watches(pending.ns)) continue;
    if (!oldest || pending.first_key < oldest->first_key) oldest = &pending;
  }
  if (!oldest) return std::nullopt;
  return oldest->first_key;
}

void ChangeListenerRegistry::enforce_total_locked() {
  // Ending a listener frees only the events nobody else holds, so it may take several. One event
  // alone is spared here as by the listener's own limit: the listeners caught up with a large
  // write each hold just that, and ending them would not free it.
  while (total_->load(std::memory_order_relaxed) > limits_.max_bytes_total) {
    ChangeListener* largest = nullptr;
    size_t most = 0;
    for (const std::shared_ptr<ChangeListener>& listener : listeners_) {
      std::lock_guard lock(listener->mu_);
      if (listener->queue_.size() + listener->held_.size() > 1 && listener->bytes_ > most) {
        most = listener->bytes_;
        largest = listener.get();
      }
    }
    if (largest == nullptr) return;
    std::lock_guard lock(largest->mu_);
    largest->end_locked(history_lost(CHANGE_STREAM_FELL_BEHIND));
  }
}

void publish_change_event(ChangeListenerRegistry& registry, const OplogEntry& entry,
                          std::string_view oplog_key) {
  if (!is_change_event_op(entry.op)) return;
  publish_event(registry, entry.ns, false, [&] { return make_event(entry, oplog_key); });
}

void publish_collection_end(ChangeListenerRegistry& registry, std::string_view op,
                            const std::string& ns, const std::string& to_namespace,
                            std::string key) {
  // A listener of every namespace is not ended by one collection's end.
  publish_event(registry, ns, true, [&] {
    OplogEntry entry;
    entry.ns = ns;
    entry.op = std::string(op);
    entry.ts = now_seconds();
    EngineChangeEvent event = make_event(entry, key);
    event.document_key = bson::Document();
    event.to_namespace = to_namespace;
    return event;
  });
}

// Hands the event `make` makes (once, for the first listener of `ns`) to every listener of `ns`,
// or with `only_its_own` to those that watch `ns` by name.
void publish_event(ChangeListenerRegistry& registry, const std::string& ns, bool only_its_own,
                   const std::function<EngineChangeEvent()>& make) {
  std::lock_guard lock(registry.mu_);
  std::vector<size_t> gone;
  bool grew = false;
  // Made for the first listener that watches the namespace and shared by all that take it.
  ChangeListener::SharedEvent shared;
  for (size_t i = 0; i < registry.listeners_.size(); ++i) {
    ChangeListener& listener = *registry.listeners_[i];
    if (!listener.watches(ns)) continue;
    if (only_its_own && listener.watched_namespace() != ns) continue;
    if (!shared) shared = std::make_shared<ChangeListener::Shared>(make(), registry.total_);
    if (listener.filter_ && !listener.filter_(shared->event)) continue;
    const std::optional<std::string> bound = registry.oldest_pending_locked(listener);
    std::lock_guard listener_lock(listener.mu_);
    if (!listener.deliver_locked(shared)) {
      gone.push_back(i);
      continue;
    }
    grew = true;
    listener.release_locked(bound);
  }
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    registry.listeners_.erase(registry.listeners_.begin() + static_cast<ptrdiff_t>(*it));
  }
  if (grew) registry.enforce_total_locked();
}

}  // namespace nimbat::engine
