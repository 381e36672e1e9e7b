// HTTP routes of issued RFQ documents under "/api/v1/rfq/": the issue, the
// listing, the document, its contacts, attachments and exports, and the due
// follow-ups. Errors answer through the RFQ error table.
#pragma once

#include "internal/platform/httpserver/router.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/issued.h"

namespace rfq {

// The store must outlive the router.
void RegisterIssued(httpserver::Router& router, IssuedStore& store);

// Reads a contact entry body (member names in any letter case, unknown
// members refused); throws core::Error (json::ErrDecode) for a wrong type.
ContactEventInput ReadContactEventInput(const json::Value& v);

}  // namespace rfq
