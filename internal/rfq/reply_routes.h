// HTTP routes of replies and reply evidence under "/api/v1/rfq/": the
// package's replies, reply file import, manual replies and evidence files.
// Errors answer through the RFQ error table.
#pragma once

#include "internal/platform/httpserver/router.h"
#include "internal/rfq/store.h"

namespace rfq {

// The store must outlive the router.
void RegisterReplies(httpserver::Router& router, Store& store);

}  // namespace rfq
