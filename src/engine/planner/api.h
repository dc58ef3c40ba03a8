// The planner layer: query planning and execution: plans, scans over tables and indexes, and find
// with its options and cursors.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/planner/ is internal to it.
#pragma once

#include "engine/planner/bitmap_index.h"
#include "engine/planner/executor.h"
#include "engine/planner/find.h"
#include "engine/planner/geo_scan.h"
#include "engine/planner/id_lookup.h"
#include "engine/planner/plan_streams.h"
#include "engine/planner/planner.h"
#include "engine/planner/query_plan.h"
#include "engine/planner/table_reads.h"
#include "engine/planner/text_index.h"
#include "engine/planner/vector_scan.h"
