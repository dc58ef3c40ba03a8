// The $project iterator.
//
// The stage document's values fall into three classes by kind and exact value: exclude (Int32 0,
// Int64 0, false), include (Int32 1, Int64 1, true) and expression (everything else, Double 0.0
// and 1.0 included). Field names are output names as written: a dotted name is never split when a
// field is written or removed. The "_id" entry of the stage document only decides whether "_id" is
// excluded; its value is never evaluated.
#include "engine/aggregation/project_spec.h"
#include "engine/aggregation/stream_stages.h"
#include "engine/expr/expression.h"
#include "engine/values/document_paths.h"
#include "engine/values/projection.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

class ProjectStage final : public DocumentStream {
 public:
  ProjectStage(DocumentStreamPtr input, Document spec, bool exclusion, bool id_excluded)
      : input_(std::move(input)),
        spec_(std::move(spec)),
        exclusion_(exclusion),
        id_excluded_(id_excluded) {}

  StreamItem next() override {
    auto item = input_->next();
    if (!item || !*item) return item;
    auto out = exclusion_ ? exclude(std::move(**item)) : include(**item);
    if (!out) return StreamItem(fail(std::move(out.error())));
    return StreamItem(std::move(*out));
  }
  SizeHint size_hint() const override { return input_->size_hint(); }

 private:
  Result<Document, QueryError> exclude(Document doc) const {
    std::vector<std::pair<const std::string*, Value>> computed;
    BuiltDocumentSize computed_size("$project");
    for (const auto& f : spec_) {
      if (f.key == "_id" || project_value_class(f.value) == ProjectClass::Exclude) continue;
      computed.emplace_back(&f.key, NB_TRY(eval_expression(f.value, doc)));
      NB_CHECK(computed_size.add(f.key, computed.back().second));
    }
    for (const auto& f : spec_) {
      if (f.key != "_id" && project_value_class(f.value) == ProjectClass::Exclude)
        doc.remove(f.key);
    }
    const bool built = !computed.empty();
    for (auto& [name, value] : computed) doc.set(*name, std::move(value));
    if (id_excluded_) doc.remove("_id");
    // The computed fields were within the bound; with the fields kept they may not be.
    if (built) NB_CHECK(BuiltDocumentSize("$project").add_fields(doc));
    return doc;
  }

  Result<Document, QueryError> include(const Document& doc) const {
    Document out;
    BuiltDocumentSize size("$project");
    auto append = [&](const std::string& key, Value value) -> Status<QueryError> {
      NB_CHECK(size.add(key, value));
      out.append(key, std::move(value));
      return {};
    };
    if (!id_excluded_) {
      if (const Value* id = doc.get("_id")) NB_CHECK(append("_id", *id));
    }
    for (const auto& f : spec_) {
      if (f.key == "_id") continue;
      if (project_value_class(f.value) == ProjectClass::Include) {
        if (const Value* v = read_path_value(doc, f.key)) NB_CHECK(append(f.key, *v));
      } else {
        NB_CHECK(append(f.key, NB_TRY(eval_expression(f.value, doc))));
      }
    }
    return out;
  }

  DocumentStreamPtr input_;
  Document spec_;
  bool exclusion_;
  bool id_excluded_;
};

}  // namespace

ProjectClass project_value_class(const bson::Value& v) {
  if (projection_flag_is_zero(v, DoubleZero::IsExpression)) return ProjectClass::Exclude;
  if (projection_flag_is_one(v)) return ProjectClass::Include;
  return ProjectClass::Expression;
}

DocumentStreamPtr project_stream(DocumentStreamPtr input, bson::Document spec, bool exclusion,
                                 bool id_excluded) {
  return std::make_unique<ProjectStage>(std::move(input), std::move(spec), exclusion, id_excluded);
}

}  // namespace nimbat::engine
