// The collection layer: the write paths (insert, update, delete) with index upkeep and oplog
// records, and schema validation.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/collection/ is internal to it.
#pragma once

#include "engine/collection/delete_path.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/schema_validation.h"
#include "engine/collection/update_path.h"
