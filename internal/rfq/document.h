// The RFQ exchange document an issue writes for one supplier, the draft
// checks a package must pass before it is issued, and the PCCES request form
// attached when its nodes carry PCCES codes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "internal/exchange/document.h"
#include "internal/platform/core/clock.h"
#include "internal/platform/core/uuid.h"
#include "internal/rfq/model.h"
#include "platform/pcces/sheet.h"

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

// The PCCES request forms of one issue's documents. They differ only in the
// document number the sheet names once, so the XML around it is written and
// encoded once; each form's bytes equal PccesRequestForm's for the number.
class RequestForms {
 public:
  RequestForms(const PackageInput& package, const Party& buyer);
  AttachmentDoc For(const std::string& document_no);

 private:
  pcces::Budget sheet_;
  bool split_ = false;  // false: each form is written whole
  std::string head_, tail_;  // the XML before and after the number
  // Base64 of head_ up to a whole number of 3-byte groups, and of tail_ from
  // 0, 1 or 2 bytes in (filled on first use).
  std::string head_text_;
  std::array<std::optional<std::string>, 3> tail_text_;
};

// The documents of one issue: one package, buyer, issue time and package
// attachments, one document per supplier. What every document shares (the
// node tree above all) is encoded and checked once; each document's bytes
// equal WriteRFQDocument's for its parts, the PCCES request form last.
class IssueDocuments {
 public:
  // The package must outlive this.
  IssueDocuments(const PackageInput& package, Party buyer, core::Time issued_at,
                 std::vector<AttachmentDoc> attachments);

  // The document for the supplier. DocumentError naming the supplier, with
  // exchange::ParseRFQ's findings on the document, when it fails them.
  std::string Write(const core::Uuid& document_id, const std::string& document_no,
                    const Party& supplier);

 private:
  std::vector<exchange::FieldError> Check(const std::string& document);

  const PackageInput& package_;
  // The parts of the document being written; the package attachments stay,
  // a request form (when the package has PCCES codes) takes the last place.
  DocumentParts parts_;
  std::string nodes_;  // the encoded "nodes" array
  std::optional<RequestForms> pcces_forms_;
  // Set once a document passed whole: the parts all documents share passed.
  bool shared_checked_ = false;
};

// Problems that stop an issue before any document is built, in the order
// found; each message equals its code.
std::vector<exchange::FieldError> DraftProblems(const PackageInput& package, const Party& buyer);

// The unpriced PCCES request sheet of the package's nodes for the document,
// or nullopt when no node carries a PCCES code. Sheet writer errors pass on.
std::optional<AttachmentDoc> PccesRequestForm(const PackageInput& package,
                                              const DocumentParts& parts);

}  // namespace rfq
