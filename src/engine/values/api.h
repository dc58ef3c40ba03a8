// The values layer: the value orders (the matcher's and the sort order), document keys and dotted
// paths, number texts and the wall clock; nothing here touches storage.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/values/ is internal to it.
#pragma once

#include "engine/values/clock.h"
#include "engine/values/decimal_number.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"
#include "engine/values/document_paths.h"
#include "engine/values/number_format.h"
#include "engine/values/numbers.h"
#include "engine/values/projection.h"
#include "engine/values/upsert_seed.h"
#include "engine/values/value_compare.h"
#include "engine/values/value_order.h"
