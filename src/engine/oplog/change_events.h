// Change events: how the engine tells watchers about each document write of a collection.
//
// A `ChangeListenerRegistry` holds the listeners of every collection that publishes into it (the
// client keeps one for all its databases). Each `ChangeListener` watches one namespace
// ("<db>.<collection>"; absent or empty means every namespace), optionally filters events, and
// keeps a first-in first-out queue that its consumer drains.
//
// Publication turns one oplog entry into one `EngineChangeEvent`, which every receiving listener
// shares: it is never changed while held, and freed once the last of them hands it out or ends.
// Only the document operations insert, update, replace and delete are published; index operations
// reach nobody. A listener found closed or ended is dropped from the registry as publication passes
// it.
//
// Order. Every event carries the key of its oplog row, and a listener hands events out in key
// order, each only once no write with a smaller key of its namespace can still commit. Keys are
// drawn before a transaction commits, so two writers can commit in the other order than their
// keys; holding back the later key until the earlier one is settled makes the key of the last
// event handed out a sound resume point: every event with a smaller key was handed out before it,
// and every event after it has a greater key. A writing transaction announces itself
// (`PendingWrite`) before it draws its first key of a namespace and settles once it has published
// its events or was given up. As the keys one transaction draws from an oplog table only rise, its
// first key bounds them all: one announcement per transaction and namespace, not one per write.
//
// Memory. A listener that falls behind does not keep events without limit: when its events (more
// than one) take more than `max_bytes_per_listener` (as approximate_size counts them) or number
// more than `max_events_per_listener`, or when the events held by all listeners of the registry
// together (an event shared by several counted once) take more than `max_bytes_total` (the
// listener holding most among those holding more than one goes first), the listener ends: its
// events are freed, it leaves the registry, and its consumer gets `ChangeStreamEnded` HistoryLost
// instead of the next event. Events handed out before are unaffected. A listener holding a single
// event is never ended for its memory: that is what a reader caught up with the writes holds.
//
// Resuming. A listener may start behind the live events: `start_after` has it hand out the stored
// rows of its collection's oplog table after a position (a row key, or a time) before the live
// events, in order and without gaps or repeats. The stored rows are read in small chunks as the
// consumer asks, so a far resume point costs no memory. The oldest rows of an oplog table may be
// removed (oplog_trim.h): a position before a removed change event cannot be continued from
// without a gap, so such a stream ends with HistoryLost, when it starts or at any later read of
// stored rows; so does one whose row position names no row the table ever stored.
//
// Position. A listener knows the point of the oplog up to which it has handed out every event it
// will ever hand out (`resume_position`): the key of the last event handed out, or past it the
// last stored row a catch-up read, or where it started. Resuming after that point hands out
// exactly the events it has not handed out yet. A listener added at the end of its table starts
// at the table's last row, or when the table has none at the last row removed from it, or at
// OPLOG_ORIGIN_KEY when none ever was; when a write was still under way as it started, it starts
// before that write's first key, so a resume from there may hand out again events published just
// before the listener came, never fewer.
//
// Invalidation. A collection that is dropped or renamed ends the streams of its namespace: the
// commit that drops or renames it publishes a "drop" or "rename" event (publish_collection_end)
// keyed at the point the old collection's history ends, after every event of the collection. A
// listener hands it out in its turn, then an "invalidate" event under the same key, and then ends
// (Invalidated); whatever it held after the drop, a collection made later under the name
// included, it drops unseen.
//
// Lock order: the registry mutex (held for a whole publication, filters included), then one
// listener mutex at a time. Closing takes the registry mutex, releases it, then takes the
// listener's. A consumer takes its listener's mutex, and the registry mutex only while it holds
// no listener mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/json.h"
#include "bson/value.h"
#include "common/result.h"
#include "engine/oplog/oplog_entry.h"

namespace nimbat::tarn {
class Database;
}

namespace nimbat::engine {

class ChangeListenerRegistry;

struct EngineChangeEvent {
  std::string operation_type;   // "insert", "update", "replace" or "delete"
  std::string database_name;    // the entry's ns up to its first "."
  std::string collection_name;  // the rest after that "." (empty when ns has none)
  bson::Document document_key;  // {_id: the entry's doc_id as BSON}
  double ts = 0.0;
  std::optional<bson::JsonValue> full_document;  // the entry's payload; never for a delete
  std::string oplog_key;     // the key of the entry's oplog row; empty when it has none
  std::string to_namespace;  // "rename": the namespace the collection was renamed to

  bool operator==(const EngineChangeEvent&) const = default;
};

// Whether an oplog entry of operation `op` is published (when not internal): the document writes.
bool is_change_event_op(std::string_view op);

// The events that end a stream (see Invalidation): "drop" and "rename", then "invalidate".
inline constexpr std::string_view DROP_OP = "drop";
inline constexpr std::string_view RENAME_OP = "rename";
inline constexpr std::string_view INVALIDATE_OP = "invalidate";

// The memory an event takes, roughly: what a queue of them holds.
size_t approximate_size(const EngineChangeEvent& event);

// Why a listener hands out no more events.
struct ChangeStreamEnded {
  enum class Kind {
    HistoryLost,  // it fell too far behind, or the stored history it needs is gone
    Failed,       // reading the stored history failed
    Invalidated,  // its collection was dropped or renamed, and it handed out its invalidate event
  };
  Kind kind = Kind::HistoryLost;
  std::string message;
};

struct ChangeListenerLimits {
  size_t max_events_per_listener = 100'000;
  size_t max_bytes_per_listener = size_t{16} << 20;
  size_t max_bytes_total = size_t{64} << 20;
};

class ChangeListener {
 public:
  using Filter = std::function<bool(const EngineChangeEvent&)>;

  explicit ChangeListener(std::optional<std::string> watched_namespace = std::nullopt,
                          Filter filter = nullptr);

  const std::optional<std::string>& watched_namespace() const { return namespace_; }

  // Before the listener is added to `registry`: it first hands out the stored rows of `table`
  // whose keys sort after `position`, then the live events. `position` is a row key (stored, or
  // among the removed rows), or (`position_is_row` false) a 20-digit time prefix, accepted while
  // the table holds a row before it or records a removal; either way no change event after it
  // may have been removed. Otherwise HistoryLost (or Failed when the table cannot be read) and
  // the listener is unchanged.
  Status<ChangeStreamEnded> start_after(std::shared_ptr<tarn::Database> storage, std::string table,
                                        std::string position, bool position_is_row,
                                        std::weak_ptr<ChangeListenerRegistry> registry);

  // The key form of the point up to which every event of the listener has been handed out (see
  // Position above): a row key, OPLOG_ORIGIN_KEY, or an oplog_position_key for a time; empty
  // when the listener was added without a position.
  std::string resume_position() const;

  // The oldest event that may be handed out, without waiting for one; the reason when the
  // listener has ended (then it stays ended).
  Result<std::optional<EngineChangeEvent>, ChangeStreamEnded> next();
  // next() with an ended listener read as empty.
  std::optional<EngineChangeEvent> try_pop();
  // Waits up to `timeout` for an event (returning at once when the listener is closed or ended),
  // then pops as try_pop does.
  std::optional<EngineChangeEvent> pop_wait(std::chrono::milliseconds timeout);
  bool is_closed() const;
  std::optional<ChangeStreamEnded> ended() const;
  // Events ready to be handed out.
  size_t queued() const;

 private:
  friend class ChangeListenerRegistry;
  friend void publish_change_event(ChangeListenerRegistry& registry, const OplogEntry& entry,
                                   std::string_view oplog_key);
  friend void publish_event(ChangeListenerRegistry& registry, const std::string& ns,
                            bool only_its_own, const std::function<EngineChangeEvent()>& make);

  // An event as listeners hold it: one copy shared by all that received it, counted in the
  // registry's total from its making until the last of them lets it go.
  struct Shared;
  using SharedEvent = std::shared_ptr<Shared>;

  struct CatchUp {
    std::shared_ptr<tarn::Database> storage;
    std::string table;
    std::string position;  // the last row handed out (or the starting position)
    bool position_is_row = true;
    std::weak_ptr<ChangeListenerRegistry> registry;
  };

  bool watches(const std::string& ns) const;
  // Holds the event back until the writes before it are settled; false (event dropped) when the
  // listener is closed or ended. `mu_` held.
  bool deliver_locked(SharedEvent event);
  // Moves the held events with keys below `bound` (all of them without one) to the queue.
  // `mu_` held.
  void release_locked(const std::optional<std::string>& bound);
  // Frees every event and records why the listener ended. `mu_` held.
  void end_locked(ChangeStreamEnded reason);
  // The drop or rename `ending` was handed out: frees every later event, queues the invalidate
  // event, and takes no more. `mu_` held.
  void invalidate_locked(const Shared& ending);
  void add_bytes_locked(size_t n);
  void sub_bytes_locked(size_t n);
  bool over_limit_locked() const;
  void mark_closed();
  // Reads the next chunk of stored rows; nullopt when the chunk was handed over (or the listener
  // caught up), else why it ends. Called without `mu_`, `catch_up_mu_` held.
  std::optional<ChangeStreamEnded> read_stored_chunk();

  const std::optional<std::string> namespace_;
  const Filter filter_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<SharedEvent> queue_;                 // guarded by mu_; ready, in key order
  std::multimap<std::string, SharedEvent> held_;  // guarded by mu_; by oplog key
  size_t bytes_ = 0;                              // guarded by mu_; of queue_ and held_
  bool closed_ = false;                           // guarded by mu_
  bool invalidating_ = false;                     // guarded by mu_; takes no more events
  std::optional<ChangeStreamEnded> ended_;        // guarded by mu_
  // Stored rows still to hand out before the live events; guarded by mu_ (the flag) and read by
  // one consumer at a time under catch_up_mu_.
  std::optional<CatchUp> catch_up_;
  std::mutex catch_up_mu_;
  // Guarded by mu_: the key of the last event handed out (or the starting position), and the last
  // position a catch-up reached, which may pass rows that publish nothing.
  std::string handed_out_;
  std::string passed_;
  ChangeListenerLimits limits_;  // set when added to a registry
};

// A writing transaction's place in the order of its namespace's events while it may still commit.
// From construction until settled (or destroyed), the namespace's listeners hand out no event not
// yet handed out: none at all until `drew` names the transaction's first key (so a key it draws
// next cannot fall below an event already handed out), then none whose key sorts after that one.
// A default-constructed one announces nothing. Move-only.
class PendingWrite {
 public:
  PendingWrite() = default;
  PendingWrite(std::shared_ptr<ChangeListenerRegistry> registry, std::string ns);
  PendingWrite(PendingWrite&& other) noexcept;
  PendingWrite& operator=(PendingWrite&& other) noexcept;
  ~PendingWrite();

  // The first key the transaction drew from the namespace's oplog table; its later keys are
  // greater.
  void drew(std::string_view first_key);
  // The transaction has published its events or was given up. Idempotent.
  void settle();

 private:
  std::shared_ptr<ChangeListenerRegistry> registry_;
  uint64_t id_ = 0;
};

class ChangeListenerRegistry {
 public:
  explicit ChangeListenerRegistry(ChangeListenerLimits limits = {});

  void add(std::shared_ptr<ChangeListener> listener);
  // add, with the listener positioned at the end of `table` (the oplog table of the namespace it
  // watches) as it is at that instant: see Position above. Failed when the table cannot be read
  // (the listener is then not added).
  Status<ChangeStreamEnded> add_at_end(std::shared_ptr<ChangeListener> listener,
                                       const std::shared_ptr<tarn::Database>& storage,
                                       const std::string& table);
  // Removes every registry entry of this listener, then closes it and wakes its waiters. Queued
  // events stay for the consumer. Closing is final.
  void close(const std::shared_ptr<ChangeListener>& listener);
  size_t size() const;

  // What the writers announced here are doing, seen at one instant.
  struct WriteActivity {
    // A key (in key form) below which none of them can still commit a row: the oldest first key
    // of the writes under way, or the time one that has drawn none yet was announced, or, with
    // none under way, the present. Every row below it that will ever be stored is stored.
    std::string settled_below;
    // How many writing transactions were ever announced, and whether one is under way: while the
    // count stays and none was under way, no row was written by them since.
    uint64_t announced = 0;
    bool under_way = false;
  };
  WriteActivity write_activity() const;

 private:
  friend class ChangeListener;
  friend class PendingWrite;
  friend void publish_change_event(ChangeListenerRegistry& registry, const OplogEntry& entry,
                                   std::string_view oplog_key);
  friend void publish_event(ChangeListenerRegistry& registry, const std::string& ns,
                            bool only_its_own, const std::function<EngineChangeEvent()>& make);

  // One announced transaction; `first_key` is empty (below every key) until it drew one.
  struct Pending {
    uint64_t id = 0;
    std::string ns;
    std::string first_key;
    uint64_t announced_nanos = 0;  // the clock when it was announced: its keys come after
  };

  uint64_t announce(std::string ns);
  void narrow(uint64_t id, std::string_view first_key);
  void settle(uint64_t id);
  // Whether no other transaction of its namespace holds events back further than `pending`.
  // `mu_` held.
  bool is_oldest_locked(const Pending& pending) const;
  // Hands the listeners of `ns` the held events that no pending transaction holds back any more.
  // `mu_` held, no listener mutex.
  void release_locked(const std::string& ns);
  // The smallest key still pending among the namespaces `listener` watches. `mu_` held.
  std::optional<std::string> oldest_pending_locked(const ChangeListener& listener) const;
  // Ends listeners holding more than one event, largest first, while the events all of them hold
  // take more than the limit. `mu_` held, no listener mutex.
  void enforce_total_locked();

  const ChangeListenerLimits limits_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ChangeListener>> listeners_;  // guarded by mu_
  // Guarded by mu_: the writing transactions under way, one per namespace each writes, in no order.
  std::vector<Pending> pending_;
  uint64_t last_pending_id_ = 0;  // guarded by mu_
  // The bytes of the events its listeners hold, each counted once however many share it.
  std::shared_ptr<std::atomic<size_t>> total_ = std::make_shared<std::atomic<size_t>>(0);
};

// Hands one stored oplog entry, whose row key is `oplog_key` (empty when unknown), to every
// listener of its namespace. Never fails.
void publish_change_event(ChangeListenerRegistry& registry, const OplogEntry& entry,
                          std::string_view oplog_key = {});

// Tells the listeners of namespace `ns` that its collection was dropped (`op` DROP_OP) or renamed
// to `to_namespace` (RENAME_OP) by a commit that has just been made, at the point `key` (in key
// form, after every key of the old collection's oplog rows). See Invalidation above. Never fails.
void publish_collection_end(ChangeListenerRegistry& registry, std::string_view op,
                            const std::string& ns, const std::string& to_namespace,
                            std::string key);

// The text a stream that fell behind ends with.
inline constexpr const char* CHANGE_STREAM_FELL_BEHIND =
    "the change stream fell too far behind the writes it watches and its unread events were "
    "dropped; resume it from the last event read or reopen it";

}  // namespace nimbat::engine
