// Error values of the RFQ area. Route handlers answer them through the RFQ
// error table; anything else is an unexpected failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/exchange/document.h"
#include "internal/platform/core/error.h"

namespace rfq {

// The shared kinds, under the names this area's code has used.
inline const core::ErrorKind& ErrInvalidInput = core::ErrInvalidInput;
inline const core::ErrorKind& ErrNotFound = core::ErrNotFound;
inline const core::ErrorKind ErrStaleRevision{"package was changed by another save"};
inline const core::ErrorKind ErrAwarded{"package was awarded"};
inline const core::ErrorKind ErrClosed{"subcontract was closed"};
inline const core::ErrorKind ErrHasIssuedDocuments{"package has issued documents"};
inline const core::ErrorKind ErrTooLarge{"attachment too large"};
inline const core::ErrorKind ErrReplyConflict{
    "reply document ID was already received with different content"};
inline const core::ErrorKind ErrMergeMismatch{
    "lines differ in name, specification, unit or PCCES codes"};
inline const core::ErrorKind ErrNotPccesBudget{"not a PCCES budget"};
inline const core::ErrorKind ErrNotPccesDictionary{"not a PCCES code dictionary"};
inline const core::ErrorKind ErrSubcontractPackage{
    "subcontract packages are issued from the subcontract page"};

// Kinds carried by the two detailed errors below, so that a wrapped copy
// (which loses the derived type) is still recognised.
inline const core::ErrorKind ErrDocumentInvalid{"RFQ document does not match the exchange schema"};
inline const core::ErrorKind ErrReplyRejected{"reply rejected"};

// An issued document for one supplier failed its checks.
class DocumentError : public core::Error {
 public:
  DocumentError(std::string supplier, std::vector<exchange::FieldError> fields)
      : core::Error(ErrDocumentInvalid,
                    fmt::format("RFQ for {} does not match the exchange schema", supplier)),
        supplier_(std::move(supplier)),
        fields_(std::move(fields)) {}
  const std::string& Supplier() const { return supplier_; }
  const std::vector<exchange::FieldError>& Fields() const { return fields_; }

 private:
  std::string supplier_;
  std::vector<exchange::FieldError> fields_;
};

// A supplier reply refused with its field errors.
class ReplyRejected : public core::Error {
 public:
  explicit ReplyRejected(std::vector<exchange::FieldError> fields)
      : core::Error(ErrReplyRejected), fields_(std::move(fields)) {}
  const std::vector<exchange::FieldError>& Fields() const { return fields_; }

 private:
  std::vector<exchange::FieldError> fields_;
};

}  // namespace rfq
