// The aggregation layer: the pipeline executor with its streaming and blocking stages, grouping,
// sorting and the spill files behind them.
//
// The front of the layer: the headers below are what callers above the engine may include (this
// header, or one of them). Every other header of src/engine/aggregation/ is internal to it.
#pragma once

#include "engine/aggregation/data_sources.h"
#include "engine/aggregation/memory_budget.h"
#include "engine/aggregation/pipeline.h"
#include "engine/aggregation/pipeline_checks.h"
#include "engine/aggregation/spill.h"
