// The demand transfer: chosen lines of a frozen sheet revision handed from
// preconstruction to the RFQ side as one fixed document with one canonical
// byte form and its digest, and the two narrow operations through which
// preconstruction reaches the RFQ and subcontract sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"

namespace transfer {

inline const core::ErrorKind ErrInvalid{
    "transfer content is not valid for an RFQ draft"};
inline const core::ErrorKind ErrConflict{
    "transfer ID was already received with different content"};

// Members are written in this order.
struct Line {
  core::Uuid source_line_id;
  int64_t source_line_revision = 0;
  std::string level;  // "WORK_ITEM" or "RESOURCE"
  std::string name;
  std::string specification;
  std::string unit;
  std::string confirmed_quantity;  // decimal text, written as given
  std::string requested_quantity;  // decimal text, written as given
  std::string scope;
  std::string confirmed_by;
  core::Time confirmed_at;
  std::optional<core::Uuid> work_item_ref;  // member left out when absent
};

struct Transfer {
  core::Uuid transfer_id;
  core::Uuid source_sheet_id;
  std::string source_sheet_title;
  int64_t source_sheet_revision = 0;
  core::Time initiated_at;
  std::vector<Line> lines;
};

// Planned and awarded quantities of one demand line, as decimal text.
struct LinePlan {
  std::string planned;
  std::string awarded;
};

struct Encoded {
  std::string bytes;   // canonical compact JSON, no newline at the end
  std::string digest;  // Hash(bytes)
};

// Largest transfer document made: its bytes are stored and received whole.
inline constexpr size_t kMaxEncodedSize = size_t{16} << 20;

// The bytes one line adds to the encoded document (its object, without the
// comma between lines). Encode(t) is the encoding of `t` without lines plus
// these sizes plus one comma between each two lines.
size_t EncodedLineSize(const Line& l);

// The canonical bytes and their digest. Encoding the same Transfer always
// gives the same bytes. Throws only for a time whose year lies outside
// 0..9999 (core::ErrYearOutOfRange).
Encoded Encode(const Transfer& t);

// SHA-256 as 64 lower-case hexadecimal characters.
std::string Hash(std::string_view bytes);

// The RFQ side's reception of a transfer.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // The draft package made from the content, which is the canonical bytes as
  // the sender stored them. Not a valid transfer: ErrInvalid. The same
  // transfer id again with identical content answers the same package
  // without creating anything; with different content, ErrConflict. Any
  // other failure passes through, and the sender may retry with the same
  // bytes.
  virtual core::Uuid ReceiveTransfer(const core::Context& ctx,
                                     std::string_view content) = 0;
};

// Planned and awarded quantities per demand line, from the subcontract side.
class PlanReader {
 public:
  virtual ~PlanReader() = default;
  virtual std::unordered_map<core::Uuid, LinePlan> LinePlans(
      const core::Context& ctx, const std::vector<core::Uuid>& line_ids) = 0;
};

}  // namespace transfer
