/*
 * Tests the pull-based document streams: collecting them into a vector, size hints, skipping ahead
 * and the BSON size of a document. An item is a document or an error, and an empty optional marks
 * the end. FailingStream supplies an error in mid-stream, which vec_stream's plain list of
 * documents does not.
 */
#include "engine/expr/doc_stream.h"

#include <gtest/gtest.h>

#include "engine/expr/test_values.h"

namespace nimbat::engine {
namespace {

using namespace testing;

// Two documents, then an error, then a third document.
class FailingStream final : public DocumentStream {
 public:
  // The switch advances step_ before the body reads it, so the first two documents carry i = 1 and
  // i = 2.
  StreamItem next() override {
    switch (step_++) {
      case 0:
      case 1:
        return StreamItem(Document{{"i", step_}});
      case 2:
        return StreamItem(fail(QueryError::other("boom")));
      case 3:
        return StreamItem(Document{{"i", 9}});
      default:
        return std::nullopt;
    }
  }

 private:
  int step_ = 0;
};

TEST(DocStream, CollectStopsAtTheFirstError) {
  auto r = collect_document_stream(std::make_unique<FailingStream>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QueryError::other("boom"));
}

TEST(DocStream, CollectInOrderAndEmptyStreams) {
  auto docs = std::vector<Document>{Document{{"a", 1}}, Document{{"a", 2}}};
  auto r = collect_document_stream(vec_stream(docs));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, docs);
  EXPECT_TRUE(collect_document_stream(vec_stream({}))->empty());
  EXPECT_TRUE(collect_document_stream(empty_document_stream())->empty());
}

TEST(DocStream, SizeHintsAdvanceAndNth) {
  auto empty = empty_document_stream();
  EXPECT_EQ(empty->size_hint().lower, 0u);
  EXPECT_EQ(empty->size_hint().upper, std::optional<size_t>(0));
  EXPECT_EQ(empty->advance_by(3), 3u);
  EXPECT_FALSE(empty->nth(0).has_value());

  auto s = vec_stream({Document{{"i", 0}}, Document{{"i", 1}}, Document{{"i", 2}}});
  EXPECT_EQ(s->size_hint().lower, 3u);
  // nth(1) skips i = 0 and returns i = 1, which leaves one document for the checks below.
  auto second = s->nth(1);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (Document{{"i", 1}}));
  EXPECT_EQ(s->size_hint().upper, std::optional<size_t>(1));
  // advance_by returns the number of steps it could not take: 4 asked with 1 left gives 3, and 0
  // means full success.
  EXPECT_EQ(s->advance_by(4), 3u);
  EXPECT_FALSE(s->next().has_value());

  // The default advance pulls through next, error items included.
  FailingStream f;
  EXPECT_EQ(f.advance_by(3), 0u);
  auto after = f.next();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, (Document{{"i", 9}}));
  EXPECT_EQ(f.advance_by(2), 2u);
}

TEST(DocStream, BsonSize) {
  // Four length bytes and a terminator make 5. The int field adds a type byte, two bytes for the
  // key "a" with its NUL, and four for the value, making 12.
  EXPECT_EQ(document_bson_size(Document{}), 5u);
  EXPECT_EQ(document_bson_size(Document{{"a", 1}}), 12u);
  // Not encodable (a NUL inside a key): counted as 256 bytes.
  EXPECT_EQ(document_bson_size(Document{{std::string("a\0b", 3), 1}}), 256u);
}

}  // namespace
}  // namespace nimbat::engine
