/*
 * Implements pull-driven stages that filter, skip, limit, replace, redact, unset and add fields.
 * The factories at the end each wrap an input stream in one of the classes, so a pull on the
 * outermost stage travels down the chain through next and the answer is worked on as it comes back
 * up. An answer has two layers: an empty optional means the end of the stream, and a present item
 * holds either an error or a document, which is why the code tests item and then *item before
 * touching **item. Stages with one output per input share that handling in OneToOneStage, while
 * FilterStage and RedactStage loop until something survives. SkipStage and LimitStage count down
 * as they are pulled, so a stage object serves a single pass.
 */
#include "engine/aggregation/stream_stages.h"

#include <algorithm>

#include "engine/expr/expression.h"
#include "engine/query/matcher.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

// A stage that owns the stream below it.
class StageStream : public DocumentStream {
 protected:
  explicit StageStream(DocumentStreamPtr input) : input_(std::move(input)) {}
  // Must not be null: the stages call through it without a check.
  DocumentStreamPtr input_;
};

// One output item per input item.
class OneToOneStage : public StageStream {
 public:
  // Final, so that a subclass supplies only transform and cannot lose the handling of the end and
  // of errors.
  StreamItem next() final {
    auto item = input_->next();
    if (!item || !*item) return item;
    return transform(std::move(**item));
  }
  // Errors also come out one for one, so the input's hint holds unchanged.
  SizeHint size_hint() const final { return input_->size_hint(); }

 protected:
  using StageStream::StageStream;
  virtual StreamItem transform(Document doc) = 0;
};

class FilterStage final : public StageStream {
 public:
  FilterStage(DocumentStreamPtr input, const Document& filter)
      : StageStream(std::move(input)), filter_(CompiledFilter::compile(filter)) {}

  StreamItem next() override {
    // One pull may consume many input documents, since those that do not match are dropped inside
    // this loop.
    while (auto item = input_->next()) {
      if (!*item) return item;
      auto matched = filter_.matches(**item);
      if (!matched) return StreamItem(fail(QueryError::other(std::move(matched.error()))));
      if (*matched) return item;
    }
    return std::nullopt;
  }
  // Nothing may match, so the lower bound is 0; the upper bound stays because filtering never adds
  // items.
  SizeHint size_hint() const override { return {0, input_->size_hint().upper}; }

 private:
  CompiledFilter filter_;
};

class SkipStage final : public StageStream {
 public:
  SkipStage(DocumentStreamPtr input, uint64_t n) : StageStream(std::move(input)), n_(n) {}

  StreamItem next() override {
    if (n_ == 0) return input_->next();
    // nth(n) discards n items and gives the one after them: with n_ at 2, the third item comes
    // back. The whole skip happens in the first pull, and the exchange sets n_ to 0 so that later
    // pulls go straight to the input.
    return input_->nth(static_cast<size_t>(std::exchange(n_, 0)));
  }
  SizeHint size_hint() const override {
    SizeHint h = input_->size_hint();
    // The subtraction is capped because the numbers are unsigned: a lower bound of 3 with 5 still
    // to skip must give 0, not wrap round to a huge value.
    h.lower -= std::min<size_t>(h.lower, n_);
    if (h.upper) *h.upper -= std::min<size_t>(*h.upper, n_);
    return h;
  }

 private:
  uint64_t n_;
};

class LimitStage final : public StageStream {
 public:
  LimitStage(DocumentStreamPtr input, uint64_t n) : StageStream(std::move(input)), n_(n) {}

  StreamItem next() override {
    // Once the count is used up the input is not pulled again, so a limit of 0 never reads
    // anything.
    if (n_ == 0) return std::nullopt;
    // Counted before the item is known, so an error item uses up one place of the limit as well.
    --n_;
    return input_->next();
  }
  SizeHint size_hint() const override {
    SizeHint h = input_->size_hint();
    h.lower = std::min<size_t>(h.lower, n_);
    // An unknown upper bound is read as SIZE_MAX, so the result is always bounded: unknown with 10
    // left gives 10.
    h.upper = std::min<size_t>(h.upper.value_or(SIZE_MAX), n_);
    return h;
  }

 private:
  uint64_t n_;
};

class ReplaceRootStage final : public OneToOneStage {
 public:
  ReplaceRootStage(DocumentStreamPtr input, Value new_root)
      : OneToOneStage(std::move(input)), new_root_(std::move(new_root)) {}

 private:
  StreamItem transform(Document doc) override {
    auto root = eval_expression(new_root_, doc);
    if (!root) return StreamItem(fail(std::move(root.error())));
    // Any other kind of result, null included, becomes the type error below instead of an output.
    if (auto* d = root->get_if<Document>()) return StreamItem(std::move(*d));
    return StreamItem(
        fail(QueryError::type_error("$replaceRoot expression must evaluate to a document")));
  }
  Value new_root_;
};

class RedactStage final : public StageStream {
 public:
  RedactStage(DocumentStreamPtr input, Value expression)
      : StageStream(std::move(input)), expression_(std::move(expression)) {}

  StreamItem next() override {
    while (auto item = input_->next()) {
      if (!*item) return item;
      // Three outcomes: an error takes the document's place, an empty optional means it was pruned
      // and the loop pulls the next one, and otherwise the kept document goes out.
      auto kept = apply_redact(std::move(**item), expression_);
      if (!kept) return StreamItem(fail(std::move(kept.error())));
      if (*kept) return StreamItem(std::move(**kept));
    }
    return std::nullopt;
  }
  SizeHint size_hint() const override { return {0, input_->size_hint().upper}; }

 private:
  Value expression_;
};

class UnsetStage final : public OneToOneStage {
 public:
  UnsetStage(DocumentStreamPtr input, std::vector<std::string> paths)
      : OneToOneStage(std::move(input)), paths_(std::move(paths)) {}

 private:
  StreamItem transform(Document doc) override {
    // Many paths of one document: hidden one by one, dropped together (take_path_value).
    bool taken = false;
    // take_path_value must stand left of the ||: the other way round, the first hit would
    // short-circuit the call and leave the later paths in place.
    for (const auto& p : paths_) taken = take_path_value(doc, p).has_value() || taken;
    if (taken) drop_hidden_fields(doc);
    return StreamItem(std::move(doc));
  }
  std::vector<std::string> paths_;
};

class AddFieldsStage final : public OneToOneStage {
 public:
  AddFieldsStage(DocumentStreamPtr input, Document fields)
      : OneToOneStage(std::move(input)), fields_(std::move(fields)) {}

 private:
  // Every value is computed against the document as it arrived before any is written.
  StreamItem transform(Document doc) override {
    // With the document {a: 1} and the fields {a: 5, b: "$a"}, b becomes 1, because a is not
    // overwritten until the loop below.
    std::vector<Value> values;
    values.reserve(fields_.size());
    BuiltDocumentSize added("$addFields");
    for (const auto& f : fields_) {
      auto v = eval_expression(f.value, doc);
      if (!v) return StreamItem(fail(std::move(v.error())));
      // The running size is tested after each value, so an oversized result stops the work before
      // further fields are evaluated.
      if (auto bounded = added.add(f.key, *v); !bounded) {
        return StreamItem(fail(std::move(bounded.error())));
      }
      values.push_back(std::move(*v));
    }
    // The loop above stores one value per field or returns, so values[i] belongs to fields_.at(i).
    // Writing in spec order lets a later path win over an earlier one that it overlaps.
    for (size_t i = 0; i < values.size(); ++i) {
      set_path_value(doc, fields_.at(i).key, std::move(values[i]));
    }
    // The added fields were within the bound; with the fields the document had they may not be.
    if (!values.empty()) {
      if (auto bounded = BuiltDocumentSize("$addFields").add_fields(doc); !bounded) {
        return StreamItem(fail(std::move(bounded.error())));
      }
    }
    return StreamItem(std::move(doc));
  }
  Document fields_;
};

// Documents built in memory can nest deeper than decoded ones; redaction refuses to recurse past
// this instead of exhausting the stack.
constexpr int MAX_REDACT_DEPTH = 512;

// Prune drops a document with all it holds, Keep takes it whole without looking inside, and
// Descend keeps its plain fields and asks again for each nested document.
enum class Verdict { Prune, Keep, Descend };

Result<Verdict, QueryError> redact_verdict(const Document& doc, const Value& expression) {
  std::string evaluated;
  const std::string* verdict = expression.as_string();
  // A literal starting with "$$" is compared as it stands and never evaluated, so an unknown one
  // ends in the error below. Everything else, including a field path such as "$level", is
  // evaluated against doc.
  if (!verdict || verdict->size() < 2 || verdict->compare(0, 2, "$$") != 0) {
    Value v = NB_TRY(eval_expression(expression, doc));
    // Cleared so that a result that is not a string reaches the error instead of falling back to
    // the text of the expression.
    verdict = nullptr;
    if (auto* s = v.get_if<std::string>()) {
      // v dies with this block, so the string moves to the outer variable, which verdict can still
      // point to.
      evaluated = std::move(*s);
      verdict = &evaluated;
    }
  }
  if (verdict) {
    if (*verdict == "$$PRUNE") return Verdict::Prune;
    if (*verdict == "$$KEEP") return Verdict::Keep;
    if (*verdict == "$$DESCEND") return Verdict::Descend;
  }
  return fail(QueryError::invalid_stage(
      "$redact expression must resolve to $$KEEP, $$PRUNE, or $$DESCEND"));
}

Result<std::optional<Document>, QueryError> redact(Document doc, const Value& expression,
                                                   int depth) {
  // The top document has depth 0, so depth 512 is still processed and 513 fails.
  if (depth > MAX_REDACT_DEPTH) return fail(QueryError::other("document nested too deeply"));
  // The expression is evaluated afresh with each nested document as doc, so its field paths are
  // relative to that level. An error at any level fails the whole top document.
  switch (NB_TRY(redact_verdict(doc, expression))) {
    case Verdict::Prune:
      return std::nullopt;
    case Verdict::Keep:
      return std::optional<Document>(std::move(doc));
    case Verdict::Descend:
      break;
  }
  Document out;
  // The verdict is already known and doc is not read again, so its keys and values can be moved
  // out. Fields keep their order.
  for (auto& f : doc) {
    if (auto* sub = f.value.get_if<Document>()) {
      auto kept = NB_TRY(redact(std::move(*sub), expression, depth + 1));
      // A pruned subdocument takes its key with it; no null is left behind.
      if (kept) out.append(std::move(f.key), Value(std::move(*kept)));
    } else if (auto* arr = f.value.get_if<bson::Array>()) {
      bson::Array elements;
      elements.reserve(arr->size());
      // Pruned elements close up, so an array of one pruned document and 3 becomes [3], and an
      // array that loses everything stays as an empty array. An array directly inside an array is
      // moved over whole, without judging documents in it.
      for (auto& e : *arr) {
        if (auto* sub_doc = e.get_if<Document>()) {
          auto kept = NB_TRY(redact(std::move(*sub_doc), expression, depth + 1));
          if (kept) elements.push_back(Value(std::move(*kept)));
        } else {
          elements.push_back(std::move(e));
        }
      }
      out.append(std::move(f.key), Value(std::move(elements)));
    } else {
      out.append(std::move(f.key), std::move(f.value));
    }
  }
  return std::optional<Document>(std::move(out));
}

}  // namespace

Result<std::optional<bson::Document>, QueryError> apply_redact(bson::Document doc,
                                                               const bson::Value& expression) {
  return redact(std::move(doc), expression, 0);
}

// The filter is compiled during this call, not at the first pull.
DocumentStreamPtr match_stream(DocumentStreamPtr input, const bson::Document& filter) {
  return std::make_unique<FilterStage>(std::move(input), filter);
}
DocumentStreamPtr skip_stream(DocumentStreamPtr input, uint64_t n) {
  return std::make_unique<SkipStage>(std::move(input), n);
}
DocumentStreamPtr limit_stream(DocumentStreamPtr input, uint64_t n) {
  return std::make_unique<LimitStage>(std::move(input), n);
}
// The expression is taken by value, as are the parameters of the factories below, so the stream
// owns them and the caller's spec need not outlive it.
DocumentStreamPtr replace_root_stream(DocumentStreamPtr input, bson::Value new_root) {
  return std::make_unique<ReplaceRootStage>(std::move(input), std::move(new_root));
}
DocumentStreamPtr redact_stream(DocumentStreamPtr input, bson::Value expression) {
  return std::make_unique<RedactStage>(std::move(input), std::move(expression));
}
DocumentStreamPtr unset_stream(DocumentStreamPtr input, std::vector<std::string> paths) {
  return std::make_unique<UnsetStage>(std::move(input), std::move(paths));
}
DocumentStreamPtr add_fields_stream(DocumentStreamPtr input, bson::Document fields) {
  return std::make_unique<AddFieldsStage>(std::move(input), std::move(fields));
}

}  // namespace nimbat::engine
