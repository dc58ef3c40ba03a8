// Registry entries: Python-side aggregation: one function per stage, the pipeline driver and the
// joins.
#include "bindings/pyagg/functions.h"
#include "bindings/registry/registry.h"

namespace nimbat::py {
namespace {

// --- functions ---------------------------------------------------------------------------------
NB_DOC(kGroupStageDoc, "group_stage", "group_stage(docs, spec, *, allow_disk_use=False)\n--\n\n");
// The bare `*` makes `allow_disk_use` keyword-only. The signatures of group_stage, sort_stage and
// aggregate_pipeline share this flag and its default; the other signatures here do not offer it.
NB_DOC(kSortStageDoc, "sort_stage", "sort_stage(docs, spec, *, allow_disk_use=False)\n--\n\n");
// CPython splits such a text at the `--` line: the part before it becomes `__text_signature__`,
// which inspect.signature reads, and the part after it `__doc__`, which is None when nothing
// follows, as here. The split needs the text to start with the function's own name and an opening
// parenthesis, so a rename has to change both strings.
NB_DOC(kUnwindStageDoc, "unwind_stage", "unwind_stage(docs, spec)\n--\n\n");
NB_DOC(kProjectStageDoc, "project_stage", "project_stage(docs, spec)\n--\n\n");
NB_DOC(kAddFieldsStageDoc, "add_fields_stage", "add_fields_stage(docs, spec)\n--\n\n");
NB_DOC(kMatchStageDoc, "match_stage", "match_stage(docs, spec)\n--\n\n");
NB_DOC(kLimitStageDoc, "limit_stage", "limit_stage(docs, spec)\n--\n\n");
NB_DOC(kSkipStageDoc, "skip_stage", "skip_stage(docs, spec)\n--\n\n");
NB_DOC(kCountStageDoc, "count_stage", "count_stage(docs, spec)\n--\n\n");
NB_DOC(kSampleStageDoc, "sample_stage", "sample_stage(docs, spec)\n--\n\n");
NB_DOC(kReplaceRootStageDoc, "replace_root_stage", "replace_root_stage(docs, spec)\n--\n\n");
NB_DOC(kUnsetStageDoc, "unset_stage", "unset_stage(docs, spec)\n--\n\n");
NB_DOC(kRedactStageDoc, "redact_stage", "redact_stage(docs, spec)\n--\n\n");
NB_DOC(kSortByCountStageDoc, "sort_by_count_stage", "sort_by_count_stage(docs, spec)\n--\n\n");
NB_DOC(kBucketStageDoc, "bucket_stage", "bucket_stage(docs, spec)\n--\n\n");
NB_DOC(kBucketAutoStageDoc, "bucket_auto_stage", "bucket_auto_stage(docs, spec)\n--\n\n");
NB_DOC(kSetWindowFieldsStageDoc, "set_window_fields_stage",
       "set_window_fields_stage(docs, spec)\n--\n\n");
// The parameters after `pipeline` are keyword-only, so their order is no part of the calling
// contract. The memory default is 100 * 1024 * 1024 = 104857600 bytes, or 100 MiB.
NB_DOC(kAggregatePipelineDoc, "aggregate_pipeline",
       "aggregate_pipeline(docs, pipeline, *, collection_getter=None, db_handle=None, "
       "max_pipeline_docs=100000, allow_disk_use=False, memory_limit_bytes=104857600)\n--\n\n");
// `collection_getter` is required here and in graph_lookup_stage, while facet_stage and
// pipeline_lookup_stage default it to None.
NB_DOC(kLookupStageDoc, "lookup_stage", "lookup_stage(docs, spec, collection_getter)\n--\n\n");
NB_DOC(kGraphLookupStageDoc, "graph_lookup_stage",
       "graph_lookup_stage(docs, spec, collection_getter)\n--\n\n");
NB_DOC(kFacetStageDoc, "facet_stage",
       "facet_stage(docs, spec, collection_getter=None, *, max_pipeline_docs=100000)\n--\n\n");
NB_DOC(kPipelineLookupStageDoc, "pipeline_lookup_stage",
       "pipeline_lookup_stage(docs, spec, collection_getter=None, *, "
       "max_pipeline_docs=100000)\n--\n\n");

// Each entry pairs a docstring constant with a body by hand, so a new stage needs both an NB_DOC
// above and a line here. The array has no end entry, unlike a class's method table, so nothing may
// walk it in search of a null name.
PyMethodDef g_functions[] = {
    NB_FASTCALL(kGroupStageDoc, group_stage_body),
    NB_FASTCALL(kSortStageDoc, sort_stage_body),
    NB_FASTCALL(kUnwindStageDoc, unwind_stage_body),
    NB_FASTCALL(kProjectStageDoc, project_stage_body),
    NB_FASTCALL(kAddFieldsStageDoc, add_fields_stage_body),
    NB_FASTCALL(kMatchStageDoc, match_stage_body),
    NB_FASTCALL(kLimitStageDoc, limit_stage_body),
    NB_FASTCALL(kSkipStageDoc, skip_stage_body),
    NB_FASTCALL(kCountStageDoc, count_stage_body),
    NB_FASTCALL(kSampleStageDoc, sample_stage_body),
    NB_FASTCALL(kReplaceRootStageDoc, replace_root_stage_body),
    NB_FASTCALL(kUnsetStageDoc, unset_stage_body),
    NB_FASTCALL(kRedactStageDoc, redact_stage_body),
    NB_FASTCALL(kSortByCountStageDoc, sort_by_count_stage_body),
    NB_FASTCALL(kBucketStageDoc, bucket_stage_body),
    NB_FASTCALL(kBucketAutoStageDoc, bucket_auto_stage_body),
    NB_FASTCALL(kSetWindowFieldsStageDoc, set_window_fields_stage_body),
    NB_FASTCALL(kAggregatePipelineDoc, aggregate_pipeline_body),
    NB_FASTCALL(kLookupStageDoc, lookup_stage_body),
    NB_FASTCALL(kGraphLookupStageDoc, graph_lookup_stage_body),
    NB_FASTCALL(kFacetStageDoc, facet_stage_body),
    NB_FASTCALL(kPipelineLookupStageDoc, pipeline_lookup_stage_body),
};

}  // namespace

// The second member, the class list, is empty because this area registers functions alone.
AreaTable aggregation_area() { return {g_functions, {}}; }

}  // namespace nimbat::py
