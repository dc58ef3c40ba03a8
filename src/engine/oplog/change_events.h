// Change events: how the engine tells watchers about each document write of a collection.
//
// A `ChangeListenerRegistry` holds the listeners of every collection that publishes into it (the
// client keeps one for all its databases). Each `ChangeListener` watches one namespace
// ("<db>.<collection>"; absent or empty means every namespace), optionally filters events, and
// keeps an unbounded first-in first-out queue that its consumer drains.
//
// Publication turns one oplog entry into one `EngineChangeEvent` per receiving listener. Only the
// document operations insert, update, replace and delete are published; index operations reach
// nobody. A listener found closed is dropped from the registry as publication passes it.
//
// Lock order: the registry mutex (held for a whole publication, filters included), then one
// listener mutex at a time. Closing takes the registry mutex, releases it, then takes the
// listener's. A consumer takes only its listener's mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bson/json.h"
#include "bson/value.h"
#include "engine/oplog/oplog_entry.h"

namespace nimbat::engine {

class ChangeListenerRegistry;

struct EngineChangeEvent {
  std::string operation_type;   // "insert", "update", "replace" or "delete"
  std::string database_name;    // the entry's ns up to its first "."
  std::string collection_name;  // the rest after that "." (empty when ns has none)
  bson::Document document_key;  // {_id: the entry's doc_id as BSON}
  double ts = 0.0;
  std::optional<bson::JsonValue> full_document;  // the entry's payload; never for a delete

  bool operator==(const EngineChangeEvent&) const = default;
};

class ChangeListener {
 public:
  using Filter = std::function<bool(const EngineChangeEvent&)>;

  explicit ChangeListener(std::optional<std::string> watched_namespace = std::nullopt,
                          Filter filter = nullptr);

  const std::optional<std::string>& watched_namespace() const { return namespace_; }

  // The oldest queued event, without waiting.
  std::optional<EngineChangeEvent> try_pop();
  // Waits up to `timeout` for an event (returning at once when the listener is closed), then
  // pops as try_pop does.
  std::optional<EngineChangeEvent> pop_wait(std::chrono::milliseconds timeout);
  bool is_closed() const;
  size_t queued() const;

 private:
  friend class ChangeListenerRegistry;
  friend void publish_change_event(ChangeListenerRegistry& registry, const OplogEntry& entry);

  bool watches(const std::string& ns) const;
  // Queues the event and wakes waiters; false (event dropped) when the listener is closed.
  bool deliver(EngineChangeEvent event);
  void mark_closed();

  const std::optional<std::string> namespace_;
  const Filter filter_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<EngineChangeEvent> queue_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
};

class ChangeListenerRegistry {
 public:
  void add(std::shared_ptr<ChangeListener> listener);
  // Removes every registry entry of this listener, then closes it and wakes its waiters. Queued
  // events stay for the consumer. Closing is final.
  void close(const std::shared_ptr<ChangeListener>& listener);
  size_t size() const;

 private:
  friend void publish_change_event(ChangeListenerRegistry& registry, const OplogEntry& entry);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ChangeListener>> listeners_;  // guarded by mu_
};

// Hands one stored oplog entry to every listener of its namespace. Never fails.
void publish_change_event(ChangeListenerRegistry& registry, const OplogEntry& entry);

}  // namespace nimbat::engine
