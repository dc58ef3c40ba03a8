// Bodies of the module functions of the Python-side aggregation (shape: see kit/entry.h). Their
// names, signatures and docstrings are in the registry's aggregation table.
#pragma once

#include "bindings/kit/entry.h"

namespace nimbat::py {

// (docs, spec, *, allow_disk_use=False)
PyObject* group_stage_body(PyObject* module, Args& args);
PyObject* sort_stage_body(PyObject* module, Args& args);
// (docs, spec)
PyObject* skip_stage_body(PyObject* module, Args& args);
PyObject* count_stage_body(PyObject* module, Args& args);
PyObject* limit_stage_body(PyObject* module, Args& args);
PyObject* match_stage_body(PyObject* module, Args& args);
PyObject* sample_stage_body(PyObject* module, Args& args);
PyObject* redact_stage_body(PyObject* module, Args& args);
PyObject* unset_stage_body(PyObject* module, Args& args);
PyObject* project_stage_body(PyObject* module, Args& args);
PyObject* add_fields_stage_body(PyObject* module, Args& args);
PyObject* replace_root_stage_body(PyObject* module, Args& args);
PyObject* unwind_stage_body(PyObject* module, Args& args);
PyObject* bucket_stage_body(PyObject* module, Args& args);
PyObject* bucket_auto_stage_body(PyObject* module, Args& args);
PyObject* sort_by_count_stage_body(PyObject* module, Args& args);
PyObject* set_window_fields_stage_body(PyObject* module, Args& args);
// (docs, pipeline, *, collection_getter=None, db_handle=None, max_pipeline_docs=100000,
//  allow_disk_use=False, memory_limit_bytes=104857600)
PyObject* aggregate_pipeline_body(PyObject* module, Args& args);
// (docs, spec, collection_getter)
PyObject* lookup_stage_body(PyObject* module, Args& args);
PyObject* graph_lookup_stage_body(PyObject* module, Args& args);
// (docs, spec, collection_getter=None, *, max_pipeline_docs=100000)
PyObject* facet_stage_body(PyObject* module, Args& args);
PyObject* pipeline_lookup_stage_body(PyObject* module, Args& args);

}  // namespace nimbat::py
