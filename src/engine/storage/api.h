// The storage layer: the key-value backend over tarn (buffered transactions, cursors, snapshots),
// table names, table incarnations and the collection handle.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/storage/ is internal to it.
#pragma once

#include "engine/storage/collection.h"
#include "engine/storage/namespaces.h"
#include "engine/storage/table_incarnations.h"
#include "engine/storage/table_names.h"
#include "engine/storage/tarn_backend.h"
#include "engine/storage/tarn_cursor.h"
