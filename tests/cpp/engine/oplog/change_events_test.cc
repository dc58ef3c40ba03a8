#include "engine/oplog/change_events.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/oplog/json_bridge.h"

namespace nimbat::engine {
namespace {

using bson::JsonMember;
using bson::JsonObject;
using bson::JsonValue;

const char* OID = "65a1b2c3d4e5f60718293a4b";

OplogEntry entry(std::string ns, std::string op, bson::Value id,
                 std::optional<bson::Document> payload = std::nullopt) {
  OplogEntry e;
  e.ts = 42.5;
  e.ns = std::move(ns);
  e.op = std::move(op);
  e.doc_id = bson_to_json(id);
  if (payload) e.payload = bson_to_json(*payload);
  return e;
}

std::shared_ptr<ChangeListener> listen(ChangeListenerRegistry& registry,
                                       std::optional<std::string> ns,
                                       ChangeListener::Filter filter = nullptr) {
  auto listener = std::make_shared<ChangeListener>(std::move(ns), std::move(filter));
  registry.add(listener);
  return listener;
}

TEST(PublishChangeEvent, ReachesOnlyListenersOfTheNamespace) {
  ChangeListenerRegistry registry;
  auto on_c = listen(registry, "D.C");
  auto on_x = listen(registry, "D.X");
  auto on_all = listen(registry, std::nullopt);
  auto on_empty = listen(registry, "");
  const bson::Value id(*bson::ObjectId::from_hex(OID));
  const bson::Document doc{{"_id", id}, {"x", bson::Value(int32_t{1})}};

  publish_change_event(registry, entry("D.C", "insert", id, doc));

  EXPECT_EQ(on_x->queued(), 0u);
  for (const auto& listener : {on_c, on_all, on_empty}) {
    auto event = listener->try_pop();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->operation_type, "insert");
    EXPECT_EQ(event->database_name, "D");
    EXPECT_EQ(event->collection_name, "C");
    EXPECT_EQ(event->document_key, (bson::Document{{"_id", id}}));
    EXPECT_EQ(event->ts, 42.5);
    EXPECT_EQ(event->full_document, bson_to_json(doc));
  }
}

TEST(PublishChangeEvent, NamespaceSplitAndFullDocument) {
  ChangeListenerRegistry registry;
  auto all = listen(registry, std::nullopt);
  const bson::Document payload{{"a", bson::Value(int32_t{1})}};
  publish_change_event(registry, entry("D.fs.files", "delete", bson::Value(int32_t{1}), payload));
  publish_change_event(registry, entry("nodot", "update", bson::Value("k")));
  publish_change_event(registry, entry("D.C", "replace", bson::Value("k"), payload));

  auto del = all->try_pop();
  ASSERT_TRUE(del);
  EXPECT_EQ(del->database_name, "D");
  EXPECT_EQ(del->collection_name, "fs.files");
  EXPECT_FALSE(del->full_document);  // never for a delete
  auto upd = all->try_pop();
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->database_name, "nodot");
  EXPECT_EQ(upd->collection_name, "");
  EXPECT_FALSE(upd->full_document);  // the entry had no payload
  auto rep = all->try_pop();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->operation_type, "replace");
  EXPECT_TRUE(rep->full_document);
  EXPECT_FALSE(all->try_pop());
}

TEST(PublishChangeEvent, OidObjectBecomesObjectIdInDocumentKey) {
  ChangeListenerRegistry registry;
  auto all = listen(registry, std::nullopt);
  OplogEntry e = entry("D.C", "insert", bson::Value(int32_t{0}));
  e.doc_id = JsonValue(JsonObject{JsonMember{"$oid", JsonValue(std::string(OID))}});
  publish_change_event(registry, e);
  auto event = all->try_pop();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event->document_key.get("_id"), bson::Value(*bson::ObjectId::from_hex(OID)));
}

TEST(PublishChangeEvent, IndexOperationsReachNobodyAndRemoveNobody) {
  ChangeListenerRegistry registry;
  auto open = listen(registry, std::nullopt);
  // Closed through another registry, so it is still listed in this one.
  ChangeListenerRegistry other;
  auto closed = listen(registry, std::nullopt);
  other.add(closed);
  other.close(closed);
  for (const char* op : {"index_create", "index_drop"}) {
    publish_change_event(registry, entry("D.C", op, bson::Value("a_1")));
  }
  EXPECT_EQ(open->queued(), 0u);
  EXPECT_EQ(registry.size(), 2u);
}

TEST(PublishChangeEvent, FilterAndClosedListeners) {
  ChangeListenerRegistry registry;
  auto rejecting = listen(registry, std::nullopt, [](const EngineChangeEvent&) { return false; });
  auto closing = listen(registry, std::nullopt);
  auto keeping = listen(registry, "D.C");
  registry.close(closing);
  EXPECT_TRUE(closing->is_closed());
  EXPECT_EQ(registry.size(), 2u);

  publish_change_event(registry, entry("D.C", "insert", bson::Value(int32_t{1})));
  publish_change_event(registry, entry("D.C", "insert", bson::Value(int32_t{2})));

  EXPECT_EQ(rejecting->queued(), 0u);
  EXPECT_EQ(registry.size(), 2u);  // a rejecting filter keeps the listener registered
  EXPECT_EQ(closing->queued(), 0u);
  ASSERT_EQ(keeping->queued(), 2u);
  EXPECT_EQ(*keeping->try_pop()->document_key.get("_id"), bson::Value(int32_t{1}));
  EXPECT_EQ(*keeping->try_pop()->document_key.get("_id"), bson::Value(int32_t{2}));
}

TEST(ChangeListener, CloseWakesAWaiterAndKeepsQueuedEvents) {
  ChangeListenerRegistry registry;
  auto listener = listen(registry, std::nullopt);
  publish_change_event(registry, entry("D.C", "insert", bson::Value(int32_t{1})));
  std::thread closer([&] { registry.close(listener); });
  closer.join();
  EXPECT_TRUE(listener->pop_wait(std::chrono::hours(1)));   // the queued event survives closing
  EXPECT_FALSE(listener->pop_wait(std::chrono::hours(1)));  // closed and empty: no wait
}

// A listener nobody drains ends once it holds too much; a listener that keeps up, and the events
// it was handed, are untouched. Each limit on its own.
TEST(ChangeListenerLimits, AListenerThatFallsBehindEndsAndFreesItsEvents) {
  struct Case {
    const char* name;
    ChangeListenerLimits limits;
  };
  const size_t huge = size_t{1} << 40;
  for (const Case& c : {Case{"events", {50, huge, huge}}, Case{"bytes", {huge, 64 << 10, huge}},
                        Case{"all listeners", {huge, huge, 128 << 10}}}) {
    SCOPED_TRACE(c.name);
    ChangeListenerRegistry registry(c.limits);
    auto behind = listen(registry, "D.C");
    auto reader = listen(registry, "D.C");
    const bson::Document payload{{"pad", bson::Value(std::string(1000, 'x'))}};
    publish_change_event(registry, entry("D.C", "insert", bson::Value(int32_t{0}), payload));
    auto early = behind->try_pop();  // handed out before it fell behind
    ASSERT_TRUE(early);
    size_t read = 0;
    for (int32_t i = 1; i <= 400; ++i) {
      publish_change_event(registry, entry("D.C", "insert", bson::Value(i), payload));
      while (auto event = reader->try_pop()) {
        EXPECT_EQ(*event->document_key.get("_id"), bson::Value(static_cast<int32_t>(read)));
        ++read;
      }
    }
    EXPECT_EQ(read, 401u);
    auto next = behind->next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind, ChangeStreamEnded::Kind::HistoryLost);
    EXPECT_EQ(next.error().message, CHANGE_STREAM_FELL_BEHIND);
    EXPECT_EQ(behind->queued(), 0u);
    EXPECT_FALSE(behind->next());  // ended for good
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(*early->full_document, bson_to_json(payload));
  }
}

// Listeners caught up with the writes hold one event each, however large: an event reaching many
// listeners is held once, and one alone never ends its listener, even above the registry's limit.
TEST(ChangeListenerLimits, ListenersOfOneLargeEventAllReceiveIt) {
  const size_t huge = size_t{1} << 40;
  const size_t total = 256 << 10;
  for (const size_t pad : {total / 4, total * 2}) {
    SCOPED_TRACE(pad);
    ChangeListenerRegistry registry({huge, huge, total});
    std::vector<std::shared_ptr<ChangeListener>> listeners;
    for (int i = 0; i < 20; ++i) listeners.push_back(listen(registry, "D.C"));
    const bson::Document payload{{"pad", bson::Value(std::string(pad, 'x'))}};
    publish_change_event(registry, entry("D.C", "insert", bson::Value(int32_t{1}), payload));
    EXPECT_EQ(registry.size(), listeners.size());
    for (const auto& listener : listeners) {
      auto event = listener->next();
      ASSERT_TRUE(event);
      ASSERT_TRUE(*event);
      EXPECT_EQ((*event)->full_document, bson_to_json(payload));
    }
  }
}

// Over the registry's limit, the listener that falls behind ends even when one holding a single
// larger event holds more.
TEST(ChangeListenerLimits, TheRegistryLimitEndsTheListenerBehindNotTheOneWithOneEvent) {
  const size_t huge = size_t{1} << 40;
  ChangeListenerRegistry registry({huge, huge, 128 << 10});
  auto one_event = listen(registry, "D.X");
  auto behind = listen(registry, "D.C");
  const bson::Document large{{"pad", bson::Value(std::string(100 << 10, 'x'))}};
  publish_change_event(registry, entry("D.X", "insert", bson::Value(int32_t{0}), large));
  const bson::Document small{{"pad", bson::Value(std::string(1000, 'x'))}};
  for (int32_t i = 1; i <= 100; ++i) {
    publish_change_event(registry, entry("D.C", "insert", bson::Value(i), small));
  }
  auto ended = behind->next();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, CHANGE_STREAM_FELL_BEHIND);
  auto kept = one_event->next();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->full_document, bson_to_json(large));
}

// An event waits while a transaction with a smaller first key of its namespace may still commit;
// transactions of other namespaces hold nothing back.
TEST(PendingWrites, LaterKeysWaitUntilEarlierWritesSettle) {
  auto registry = std::make_shared<ChangeListenerRegistry>();
  auto listener = listen(*registry, "D.C");
  PendingWrite k1(registry, "D.C");
  k1.drew("k1");
  PendingWrite k2(registry, "D.C");
  k2.drew("k2");
  PendingWrite k3(registry, "D.C");
  k3.drew("k3");
  PendingWrite other(registry, "D.X");  // no key yet: holds back all of D.X, nothing of D.C

  publish_change_event(*registry, entry("D.C", "insert", bson::Value(int32_t{3})), "k3");
  k3.settle();
  publish_change_event(*registry, entry("D.C", "insert", bson::Value(int32_t{2})), "k2");
  k2.settle();
  EXPECT_EQ(listener->queued(), 0u);
  k1.settle();  // given up: it never publishes
  ASSERT_EQ(listener->queued(), 2u);
  EXPECT_EQ(listener->try_pop()->oplog_key, "k2");
  EXPECT_EQ(listener->try_pop()->oplog_key, "k3");
}

// A transaction announced before it drew its first key holds back every event of its namespace
// (any key it draws may come before them); once its key is known, only the later ones.
TEST(PendingWrites, AnAnnouncementWithoutAKeyHoldsBackEveryEvent) {
  auto registry = std::make_shared<ChangeListenerRegistry>();
  auto listener = listen(*registry, "D.C");
  auto everything = listen(*registry, std::nullopt);
  std::optional<PendingWrite> drawing(std::in_place, registry, "D.C");
  publish_change_event(*registry, entry("D.C", "insert", bson::Value(int32_t{1})), "k1");
  publish_change_event(*registry, entry("D.C", "insert", bson::Value(int32_t{3})), "k3");
  EXPECT_EQ(listener->queued(), 0u);
  EXPECT_EQ(everything->queued(), 0u);
  drawing->drew("k2");
  EXPECT_EQ(listener->queued(), 1u);
  EXPECT_EQ(everything->queued(), 1u);
  drawing.reset();
  EXPECT_EQ(listener->queued(), 2u);
  EXPECT_EQ(everything->queued(), 2u);
}

}  // namespace
}  // namespace nimbat::engine
