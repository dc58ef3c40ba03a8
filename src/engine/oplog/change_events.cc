#include "engine/oplog/change_events.h"

#include <algorithm>

#include "engine/oplog/json_bridge.h"

namespace nimbat::engine {

ChangeListener::ChangeListener(std::optional<std::string> watched_namespace, Filter filter)
    : namespace_(std::move(watched_namespace)), filter_(std::move(filter)) {}

std::optional<EngineChangeEvent> ChangeListener::try_pop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  EngineChangeEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::optional<EngineChangeEvent> ChangeListener::pop_wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, timeout, [this] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  EngineChangeEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

bool ChangeListener::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t ChangeListener::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool ChangeListener::watches(const std::string& ns) const {
  return !namespace_ || namespace_->empty() || *namespace_ == ns;
}

bool ChangeListener::deliver(EngineChangeEvent event) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  queue_.push_back(std::move(event));
  wake_.notify_all();
  return true;
}

void ChangeListener::mark_closed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wake_.notify_all();
}

void ChangeListenerRegistry::add(std::shared_ptr<ChangeListener> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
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

namespace {

bool is_change_op(const std::string& op) {
  return op == "insert" || op == "update" || op == "delete" || op == "replace";
}

EngineChangeEvent make_event(const OplogEntry& entry) {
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
  return event;
}

}  // namespace

void publish_change_event(ChangeListenerRegistry& registry, const OplogEntry& entry) {
  std::lock_guard lock(registry.mu_);
  if (!is_change_op(entry.op)) return;
  std::vector<size_t> closed;
  for (size_t i = 0; i < registry.listeners_.size(); ++i) {
    ChangeListener& listener = *registry.listeners_[i];
    if (!listener.watches(entry.ns)) continue;
    EngineChangeEvent event = make_event(entry);
    if (listener.filter_ && !listener.filter_(event)) continue;
    if (!listener.deliver(std::move(event))) closed.push_back(i);
  }
  for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
    registry.listeners_.erase(registry.listeners_.begin() + static_cast<ptrdiff_t>(*it));
  }
}

}  // namespace nimbat::engine
