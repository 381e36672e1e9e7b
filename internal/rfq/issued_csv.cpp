/*
 * Renders a parsed RFQ document as CSV bytes. WriteIssuedCSV reads members through small typed
 * readers, which treat absent and null alike as empty and throw on a wrong type, then hands rows
 * to one Records buffer that pads and quotes them. Names, notes and terms go through CSVText
 * first, so formula guarding works on the value and quoting on the guarded result. The node tree
 * is flattened by recursion between the header rows and the attachment names. A throw at any point
 * discards the buffer, so no partial file is returned.
 */
#include "internal/rfq/issued_csv.h"

#include <array>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/text.h"
#include "internal/platform/core/uuid.h"

namespace rfq {
namespace {

// Width of the node table, the widest row: eight values from the document plus three reply
// columns. Records::Add resizes to it, so a longer row would lose its tail.
constexpr size_t kFields = 11;

[[noreturn]] void Bad(std::string_view what) {
  throw core::Error("decode issued RFQ document: " + std::string(what));
}

// The result points into v or to a shared static null, so v must outlive it.
const json::Value& Member(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  const json::Value* m = v.Find(key);
  return m == nullptr ? kNull : *m;
}

// A text member; absent or null reads as empty.
std::string Text(const json::Value& v, std::string_view key) {
  const json::Value& m = Member(v, key);
  if (m.IsNull()) return "";
  if (!m.IsString()) Bad(std::string(key) + " is not a string");
  return m.Text();
}

const json::Value& ObjectOrNull(const json::Value& v, std::string_view key) {
  const json::Value& m = Member(v, key);
  if (!m.IsNull() && !m.IsObject()) Bad(std::string(key) + " is not an object");
  return m;
}

const std::vector<json::Value>& Items(const json::Value& v, std::string_view key) {
  static const std::vector<json::Value> kNone;
  const json::Value& m = Member(v, key);
  if (m.IsNull()) return kNone;
  if (!m.IsArray()) Bad(std::string(key) + " is not an array");
  return m.Items();
}

// An empty field stays bare, so padding shows as plain commas. A lone \. is quoted because
// PostgreSQL's COPY reads it as end of data, and a leading space because some readers trim it.
bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return core::IsSpace(core::DecodeRune(f).rune);
}

class Records {
 public:
  // The UTF-8 byte order mark lets spreadsheets detect the encoding; without it the Chinese labels
  // may open garbled.
  Records() { out_ = "\xEF\xBB\xBF"; }

  // Short rows are padded with empty fields, so Add({}) yields a line of ten commas that serves as
  // a separator.
  void Add(std::vector<std::string> fields) {
    fields.resize(kFields);
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out_.push_back(',');
      Field(fields[i]);
    }
    out_.push_back('\n');
  }

  std::string Take() { return std::move(out_); }

 private:
  void Field(std::string_view f) {
    if (!NeedsQuotes(f)) {
      out_.append(f);
      return;
    }
    // Inner quotes are doubled: 5" pipe becomes "5"" pipe".
    out_.push_back('"');
    for (char c : f) {
      if (c == '"') out_.push_back('"');
      out_.push_back(c);
    }
    out_.push_back('"');
  }

  std::string out_;
};

// Walks depth first, so a group's row comes directly before those of its children.
void NodeRecords(Records& rec, const std::vector<json::Value>& nodes) {
  for (const json::Value& n : nodes) {
    if (!n.IsObject()) Bad("node is not an object");
    std::string id;
    try {
      id = core::Uuid::Parse(Text(n, "id")).String();
    } catch (const core::Error&) {
      // A non-string id ends up here too, since Text throws the same error type.
      Bad("node id is not a UUID");
    }
    rec.Add({Text(n, "nodeType") == "GROUP" ? "群組" : "項目", CSVText(Text(n, "itemNo")), id,
             CSVText(Text(n, "name")), CSVText(Text(n, "specification")),
             CSVText(Text(n, "unit")), Text(n, "quantity"), CSVText(Text(n, "note"))});
    NodeRecords(rec, Items(n, "children"));
  }
}

}  // namespace

// Leading blanks and control characters are skipped only for the test and stay in the result: "
// =1+1" gains an apostrophe before its space.
std::string CSVText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    core::DecodedRune d = core::DecodeRune(s, i);
    if (!core::IsSpace(d.rune) && !core::IsControl(d.rune)) break;
    i += d.size;
  }
  if (i < s.size() && std::string_view("=+-@").find(s[i]) != std::string_view::npos) {
    return "'" + std::string(s);
  }
  return std::string(s);
}

// Records then quotes this form, so 01234567 lands in the file as "=""01234567""".
std::string CSVTaxID(std::string_view s) {
  bool digits = s.size() == 8;
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (digits) return "=\"" + std::string(s) + "\"";
  return CSVText(s);
}

std::string WriteIssuedCSV(const json::Value& doc) {
  if (!doc.IsObject()) Bad("not an object");
  const json::Value& buyer = ObjectOrNull(doc, "buyer");
  const json::Value& supplier = ObjectOrNull(doc, "supplier");
  const json::Value& project = ObjectOrNull(doc, "project");
  std::string valid_days;
  const json::Value& days = Member(doc, "requestedValidDays");
  if (days.IsNumber()) {
    valid_days = days.Text();
  } else if (!days.IsNull()) {
    Bad("requestedValidDays is not a number");
  }

  Records rec;
  rec.Add({"詢價單號", Text(doc, "documentNo")});
  rec.Add({"發出時間", Text(doc, "issuedAt")});
  rec.Add({"詢價方", CSVText(Text(buyer, "name"))});
  rec.Add({"詢價方統編", CSVTaxID(Text(buyer, "taxId"))});
  rec.Add({"詢價方聯絡人", CSVText(Text(buyer, "contactName"))});
  rec.Add({"詢價方電話", CSVText(Text(buyer, "phone"))});
  rec.Add({"詢價方 Email", CSVText(Text(buyer, "email"))});
  rec.Add({"收件廠商", CSVText(Text(supplier, "name"))});
  rec.Add({"收件廠商統編", CSVTaxID(Text(supplier, "taxId"))});
  rec.Add({"收件廠商聯絡人", CSVText(Text(supplier, "contactName"))});
  rec.Add({"收件廠商電話", CSVText(Text(supplier, "phone"))});
  rec.Add({"收件廠商 Email", CSVText(Text(supplier, "email"))});
  rec.Add({"工程名稱", CSVText(Text(project, "name"))});
  rec.Add({"工地地址", CSVText(Text(project, "siteAddress"))});
  rec.Add({"希望交期", CSVText(Text(project, "requestedDelivery"))});
  rec.Add({"回價截止", Text(doc, "replyDueAt")});
  rec.Add({"要求報價有效天數", valid_days});
  rec.Add({"詢價付款條件", CSVText(Text(doc, "paymentTerms"))});
  rec.Add({"詢價交付條件", CSVText(Text(doc, "deliveryTerms"))});
  rec.Add({"詢價說明", CSVText(Text(doc, "note"))});
  rec.Add({});
  rec.Add({"廠商回價（以下欄位由廠商填寫）"});
  rec.Add({"回價計價基礎（請填未稅或含稅）", ""});
  rec.Add({"回價有效日期（可空）", ""});
  rec.Add({"回價付款條件", ""});
  rec.Add({"回價交付條件", ""});
  rec.Add({"回價其他說明", ""});
  rec.Add({});
  // Column order must match the Add call in NodeRecords, whose last three columns come from
  // padding.
  rec.Add({"層級", "項次", "詢價列 ID", "名稱", "規格", "單位", "詢價數量", "詢價備註",
           "回價單價", "回價交期", "回價備註"});
  NodeRecords(rec, Items(doc, "nodes"));
  rec.Add({});
  rec.Add({"附件需另行下載並交付；CSV 不含附件內容"});
  for (const json::Value& a : Items(doc, "attachments")) {
    if (!a.IsObject()) Bad("attachment is not an object");
    rec.Add({"附件", CSVText(Text(a, "name"))});
  }
  return rec.Take();
}

}  // namespace rfq
