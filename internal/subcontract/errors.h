// Error kinds of the subcontract store. The routes answer each through the
// subcontract error table; errors of the RFQ store that reach the caller
// (stale revision, document checks, awarded package) keep their RFQ kinds.
#pragma once

#include "internal/platform/core/error.h"
#include "internal/rfq/errors.h"

namespace subcontract {

// Shared with the RFQ store, so an unknown package answers the same whichever
// store noticed it.
inline const core::ErrorKind& ErrNotFound = rfq::ErrNotFound;
inline const core::ErrorKind& ErrInvalidInput = rfq::ErrInvalidInput;

inline const core::ErrorKind ErrAlreadyIssued{"package was already issued as a plain RFQ"};
inline const core::ErrorKind ErrOverageReasonRequired{
    "planned quantity exceeds the confirmed quantity without a reason"};
inline const core::ErrorKind ErrBidderWithdrawn{"bidder withdrew from this subcontract"};
inline const core::ErrorKind ErrBidderInRound{"bidder was already invited in this round"};
inline const core::ErrorKind ErrRoundRevisionChanged{
    "package changed since the round opened; start a new round"};
inline const core::ErrorKind ErrReasonRequired{"a reason is required"};
inline const core::ErrorKind ErrNotLatestReply{"award must use the bidder's latest reply"};
inline const core::ErrorKind ErrAlreadyAwarded{"subcontract is already awarded"};
inline const core::ErrorKind ErrNotAwarded{"subcontract has no active award"};
inline const core::ErrorKind ErrClosed{"subcontract is closed"};

}  // namespace subcontract
