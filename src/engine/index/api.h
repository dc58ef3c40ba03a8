// The index layer: index definitions and options, key encoding and ranges, the catalogue, index
// builds and upkeep on writes, collations, vector indexes.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/index/ is internal to it.
#pragma once

#include "engine/index/catalogue.h"
#include "engine/index/collation.h"
#include "engine/index/collection_options.h"
#include "engine/index/hnsw.h"
#include "engine/index/index_build.h"
#include "engine/index/index_options.h"
#include "engine/index/index_spec.h"
#include "engine/index/index_upkeep.h"
#include "engine/index/key_encoding.h"
#include "engine/index/key_format.h"
#include "engine/index/key_ranges.h"
#include "engine/index/key_spec.h"
#include "engine/index/namespace_form.h"
#include "engine/index/vector_index.h"
