// The query layer: the query matcher: filters compiled once and matched against documents, regexes
// and text tokens.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/query/ is internal to it.
#pragma once

#include "engine/query/matcher.h"
#include "engine/query/regex.h"
#include "engine/query/text_tokenizer.h"
