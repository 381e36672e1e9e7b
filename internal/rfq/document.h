// The RFQ exchange document an issue writes for one supplier, the draft
// checks a package must pass before it is issued, and the PCCES request form
// attached when its nodes carry PCCES codes.
#pragma once

#include <string>
#include <vector>

#include "internal/exchange/document.h"
#include "internal/platform/core/clock.h"
#include "internal/platform/core/uuid.h"
#include "internal/rfq/model.h"

namespace rfq {

// One entry of a document's `attachments`.
struct AttachmentDoc {
  std::string name;
  std::string media_type;
  std::string content_base64;
};

// What one document is made of besides the package.
struct DocumentParts {
  core::Uuid document_id;
  std::string document_no;
  core::Time issued_at;
  Party buyer;
  Party supplier;
  std::vector<AttachmentDoc> attachments;
};

// The document bytes: compact JSON, members in their fixed order, empty
// optional members left out, times in the server's local offset.
std::string WriteRFQDocument(const PackageInput& package, const DocumentParts& parts);

// Problems that stop an issue before any document is built, in the order
// found; each message equals its code.
std::vector<exchange::FieldError> DraftProblems(const PackageInput& package, const Party& buyer);

// The unpriced PCCES request sheet of the package's nodes for the document,
// or nullopt when no node carries a PCCES code. Sheet writer errors pass on.
std::optional<AttachmentDoc> PccesRequestForm(const PackageInput& package,
                                              const DocumentParts& parts);

}  // namespace rfq
