// HTTP routes of line merging and PCCES under "/api/v1/rfq/": the merge of a
// package's lines, the budget preview and the code dictionary (import and
// search). Errors answer through the RFQ error table.
#pragma once

#include "internal/platform/httpserver/router.h"
#include "internal/rfq/store.h"

namespace rfq {

// The store must outlive the router.
void RegisterMergeAndPcces(httpserver::Router& router, Store& store);

}  // namespace rfq
