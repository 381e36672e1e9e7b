/*
 * Turns the confirmed lines of a revision into CSV bytes on a stream. WriteCSV sends the byte
 * order mark straight to the stream, then passes the header and each line field by field to a
 * RowWriter, which quotes where CSVFieldNeedsQuotes asks for it and gathers bytes in a buffer. A
 * stream failure during the rows is only remembered; the closing Flush turns it into an exception,
 * so that call must stay last.
 */
#include "internal/precon/csv.h"

#include "internal/platform/core/error.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/precon/values.h"

namespace precon {
namespace {

constexpr size_t kBufferSize = 4096;

class RowWriter {
 public:
  explicit RowWriter(std::ostream& out) : out_(out) { buf_.reserve(kBufferSize); }

  void Field(std::string_view f) {
    if (!first_) Put(",");
    first_ = false;
    if (!CSVFieldNeedsQuotes(f)) {
      Put(f);
      return;
    }
    Put("\"");
    size_t start = 0;
    // Each run is written up to and including its quote, then one more quote follows, so a"b
    // leaves as "a""b".
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] == '"') {
        Put(f.substr(start, i + 1 - start));
        Put("\"");
        start = i + 1;
      }
    }
    Put(f.substr(start));
    Put("\"");
  }

  void EndRow() {
    Put("\n");
    first_ = true;
  }

  // Sends what is still buffered and reports any earlier failure. Nothing else sends the last
  // partial buffer.
  void Flush() {
    if (!buf_.empty() && failed_ == false) {
      out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
      if (!out_) failed_ = true;
    }
    buf_.clear();
    if (!failed_) {
      out_.flush();
      if (!out_) failed_ = true;
    }
    if (failed_) throw core::Error("write csv: stream failed");
  }

 private:
  // Fills the buffer to exactly kBufferSize before writing: from empty, a 5000-byte field causes
  // one write of 4096 bytes and leaves 904 buffered. After a failure, input is dropped.
  void Put(std::string_view s) {
    if (failed_) return;
    while (!s.empty()) {
      size_t room = kBufferSize - buf_.size();
      size_t n = std::min(room, s.size());
      buf_.append(s.substr(0, n));
      s.remove_prefix(n);
      if (buf_.size() == kBufferSize) {
        out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
        if (!out_) {
          failed_ = true;
          return;
        }
      }
    }
  }

  std::ostream& out_;
  std::string buf_;
  bool first_ = true;
  bool failed_ = false;
};

// Works on the text, so no precision is lost: "0.00" is zero, "0.10" is not, and empty text counts
// as zero.
bool IsZeroQuantity(std::string_view q) {
  for (char c : q) {
    if (c != '0' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool CSVFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Only the first character counts: " x" is quoted, "x " is not.
  return core::IsSpace(core::DecodeRune(field).rune);
}

void WriteCSV(std::ostream& out, int32_t revision,
              const std::vector<SnapshotLine>& lines,
              const core::Uuid& sheet_id) {
  out.write("\xEF\xBB\xBF", 3);
  if (!out) throw core::Error("write csv: stream failed");

  RowWriter w(out);
  for (std::string_view h :
       {"清單ID", "清單版次", "列ID", "列版次", "層級", "名稱", "規格", "單位",
        "數量", "數量狀態", "工作／供應範圍", "確認者", "確認時間"}) {
    w.Field(h);
  }
  w.EndRow();

  const std::string sheet = sheet_id.String();
  const std::string rev = std::to_string(revision);
  for (const auto& l : lines) {
    const std::string quantity = l.input.quantity.value_or("");
    w.Field(sheet);
    w.Field(rev);
    w.Field(l.line_id.String());
    w.Field(std::to_string(l.line_revision));
    w.Field(LevelLabel(l.input.level));
    w.Field(l.input.name);
    w.Field(l.input.specification);
    w.Field(l.input.unit);
    w.Field(quantity);
    w.Field(IsZeroQuantity(quantity) ? "已確認（零需求）" : "已確認");
    w.Field(l.input.scope);
    w.Field(l.confirmed_by);
    w.Field(core::FormatRFC3339(core::InLocalZone(l.confirmed_at)));
    w.EndRow();
  }
  w.Flush();
}

}  // namespace precon
