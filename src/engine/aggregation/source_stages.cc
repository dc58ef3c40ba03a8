// $geoNear and $vectorSearch: only their first check is built yet; past it they report that they
// are not available.
#include "engine/aggregation/source_stages.h"

namespace nimbat::engine {

Result<DocumentStreamPtr, QueryError> run_geo_near_stage(DocumentStreamPtr, const bson::Value& spec,
                                                         const PipelineOptions&) {
  if (!spec.is<bson::Document>())
    return fail(QueryError::invalid_stage("$geoNear requires document"));
  return fail(QueryError::other("$geoNear is not available yet"));
}

Result<DocumentStreamPtr, QueryError> run_vector_search_stage(DocumentStreamPtr,
                                                              const bson::Value& spec,
                                                              const PipelineOptions&) {
  if (!spec.is<bson::Document>()) {
    return fail(QueryError::invalid_stage("$vectorSearch requires document"));
  }
  return fail(QueryError::other("$vectorSearch is not available yet"));
}

}  // namespace nimbat::engine
