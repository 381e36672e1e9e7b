/*
 * Turns a transfer into one fixed run of JSON bytes and the SHA-256 digest of exactly those bytes.
 * Encode opens the document and passes each line to WriteLine; EncodedLineSize uses the same
 * function, so a line measured alone has the size it takes up in the document. Member order and
 * the text form of ids and times are part of the bytes, so changing either changes the digest.
 */
#include "internal/transfer/transfer.h"

#include <cstring>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/json/writer.h"

namespace transfer {

namespace {

// The canonical text of the id, kept on the stack.
struct UuidText {
  explicit UuidText(const core::Uuid& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Offset of each byte's first digit. Bytes 0 to 3 fill offsets 0 to 7, so byte 4 starts at 9;
    // the skipped offsets 8, 13, 18 and 23 keep the dashes from the memset.
    static constexpr int kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    std::memset(text, '-', sizeof text);
    const auto& b = id.AsBytes();
    for (int i = 0; i < 16; ++i) {
      text[kAt[i]] = kDigits[b[i] >> 4];
      text[kAt[i] + 1] = kDigits[b[i] & 0x0f];
    }
  }
  // The view points into this object. A temporary UuidText is fine as a call argument, since it
  // lives until the full expression ends, but its view must not be stored.
  std::string_view View() const { return {text, sizeof text}; }
  char text[36];
};

void WriteLine(json::Writer& w, const Line& l) {
  char at[core::kRFC3339NanoMax];
  // A view into the stack buffer, which must stay alive until Members has written it.
  const std::string_view confirmed_at(at, core::FormatRFC3339NanoTo(at, l.confirmed_at));
  w.BeginObject()
      .Member("sourceLineId", UuidText(l.source_line_id).View())
      .Key("sourceLineRevision")
      .Int(l.source_line_revision)
      .Members({{"level", l.level},
                {"name", l.name},
                {"specification", l.specification},
                {"unit", l.unit},
                {"confirmedQuantity", l.confirmed_quantity},
                {"requestedQuantity", l.requested_quantity},
                {"scope", l.scope},
                {"confirmedBy", l.confirmed_by},
                {"confirmedAt", confirmed_at}});
  // An absent reference leaves the key out; writing null instead would change the bytes and the
  // digest.
  if (l.work_item_ref) w.Member("workItemRef", UuidText(*l.work_item_ref).View());
  w.EndObject();
}

}  // namespace

size_t EncodedLineSize(const Line& l) {
  std::string out;
  // Encodes for real instead of estimating, so escapes and replaced bytes are counted exactly.
  json::Writer w(out);
  WriteLine(w, l);
  return out.size();
}

Encoded Encode(const Transfer& t) {
  Encoded out;
  // About 400 bytes per line keeps the buffer from growing in steps.
  out.bytes.reserve(256 + t.lines.size() * 400);
  json::Writer w(out.bytes);
  w.BeginObject()
      .Key("transferId")
      .String(t.transfer_id.String())
      .Key("sourceSheetId")
      .String(t.source_sheet_id.String())
      .Key("sourceSheetTitle")
      .String(t.source_sheet_title)
      .Key("sourceRevision")
      .Int(t.source_sheet_revision)
      .Key("initiatedAt")
      .String(core::FormatRFC3339Nano(t.initiated_at))
      .Key("lines")
      .BeginArray();
  for (const Line& l : t.lines) WriteLine(w, l);
  w.EndArray().EndObject();
  out.digest = Hash(out.bytes);
  return out;
}

std::string Hash(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

}  // namespace transfer
