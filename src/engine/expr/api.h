// The expr layer: the expression language: the evaluator and its operators, accumulators, sort
// orders and pull-based document streams.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/expr/ is internal to it.
#pragma once

#include "engine/expr/accumulators.h"
#include "engine/expr/doc_stream.h"
#include "engine/expr/expression.h"
#include "engine/expr/sort_spec.h"
#include "engine/expr/value_text.h"
