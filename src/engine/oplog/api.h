// The oplog layer: oplog records, their keys and writer, change events and the JSON form of
// records.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/oplog/ is internal to it.
#pragma once

#include "engine/oplog/change_events.h"
#include "engine/oplog/json_bridge.h"
#include "engine/oplog/oplog_entry.h"
#include "engine/oplog/oplog_key.h"
#include "engine/oplog/oplog_trim.h"
#include "engine/oplog/oplog_writer.h"
