/*
 * Turns a Budget into the XML text of a request sheet, appended to one string that the writer
 * object owns. WriteSheet lays out the document from top to bottom and walks the PayItem tree with
 * its own stack, opening each item through WritePayItemStart and closing it once its children are
 * done. Text and attribute values pass through AppendEscaped, while element and attribute names
 * are written as given. Levels come from the caller, so each Start needs an End with the same
 * level and name.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/text.h"
#include "platform/pcces/sheet.h"

namespace pcces {
namespace {

bool IsXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Escapes text and attribute values alike; white-space controls become
// character references so they survive attribute normalisation, and what
// XML cannot carry becomes U+FFFD.
void AppendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, n] = core::DecodeRune(s, i);
      // A well-formed non-ASCII character takes at least two bytes, so a length of 1 here means a
      // malformed byte; it is replaced and the scan resumes at the next byte.
      if (n == 1 || !IsXMLChar(r)) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '\t': out.append("&#x9;"); break;
      case '\n': out.append("&#xA;"); break;
      case '\r': out.append("&#xD;"); break;
      default:
        // The tab and line-break cases are taken above, so what is left here is a control such as
        // 0x01, which XML 1.0 forbids even as a character reference.
        if (c < 0x20) {
          out.append("\xEF\xBF\xBD");
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

using Attrs = std::vector<std::pair<std::string_view, std::string_view>>;

class SheetWriter {
 public:
  std::string& Out() { return out_; }

  void Start(int level, std::string_view name, const Attrs& attrs = {}) {
    OpenTag(level, name, attrs);
    out_.push_back('\n');
  }
  void End(int level, std::string_view name) {
    Indent(level);
    CloseTag(name);
  }
  // An element whose content is only text (or nothing) takes one line.
  void Line(int level, std::string_view name, std::string_view text,
            const Attrs& attrs = {}) {
    // No line break or indent goes between the tags, because it would become part of the element's
    // text.
    OpenTag(level, name, attrs);
    AppendEscaped(out_, text);
    CloseTag(name);
  }

 private:
  void Indent(int level) { out_.append(static_cast<std::size_t>(level) * 2, ' '); }
  void OpenTag(int level, std::string_view name, const Attrs& attrs) {
    Indent(level);
    out_.push_back('<');
    out_.append(name);
    for (const auto& [key, value] : attrs) {
      out_.push_back(' ');
      out_.append(key);
      out_.append("=\"");
      AppendEscaped(out_, value);
      out_.push_back('"');
    }
    out_.push_back('>');
  }
  void CloseTag(std::string_view name) {
    out_.append("</");
    out_.append(name);
    out_.append(">\n");
  }

  std::string out_;
};

// Leaves the element open so that child items can follow its own fields; the caller must close it
// at the same level. Empty optional attributes are left out, but Description, Unit and Quantity
// are written even when empty.
void WritePayItemStart(SheetWriter& w, int level, const PayItem& item,
                       bool priced) {
  Attrs attrs{{"itemKey", item.Key}};
  if (!item.ItemNo.empty()) attrs.emplace_back("itemNo", item.ItemNo);
  if (!item.RefItemCode.empty()) {
    attrs.emplace_back("refItemCode", item.RefItemCode);
  }
  if (!item.Kind.empty()) attrs.emplace_back("itemKind", item.Kind);
  const Attrs zh{{"language", "zh-TW"}};
  w.Start(level, "PayItem", attrs);
  w.Line(level + 1, "Description", item.Description, zh);
  w.Line(level + 1, "Unit", item.Unit, zh);
  w.Line(level + 1, "Quantity", item.Quantity);
  if (priced && !item.Price.empty()) w.Line(level + 1, "Price", item.Price);
  if (priced && !item.Amount.empty()) w.Line(level + 1, "Amount", item.Amount);
  if (!item.Remark.empty()) w.Line(level + 1, "Remark", item.Remark);
}

std::string WriteSheet(const Budget& budget, std::string_view document_type,
                       bool priced, std::string_view total,
                       std::string_view total_words) {
  SheetWriter w;
  w.Out().append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  w.Start(0, "ETenderSheet",
          {{"xmlns", kETenderNamespace},
           {"applicationName", "Orvalen"},
           {"signatureSealStamp", ""},
           {"procurementType", "constructionWork"},
           {"documentType", document_type}});

  const Attrs zh{{"language", "zh-TW"}};
  w.Start(1, "TenderInformation", {{"contractNo", budget.ContractNo}});
  w.Line(2, "ProcuringEntity", budget.ProcuringEntity, zh);
  w.Line(2, "ContractTitle", budget.Title, zh);
  w.Line(2, "ContractLocation", budget.Location);
  w.End(1, "TenderInformation");

  const Attrs display{{"quantityDisplayDecimal", "4"},
                      {"unitPriceDisplayDecimal", "2"},
                      {"itemAmountDisplayDecimal", "0"}};
  if (budget.Items.empty()) {
    w.Line(1, "DetailList", "", display);
  } else {
    w.Start(1, "DetailList", display);
    // Pre-order walk with an explicit stack: trees may be very deep.
    struct Open {
      const std::vector<PayItem>* list;
      std::size_t next;
    };
    std::vector<Open> stack{{&budget.Items, 0}};
    while (!stack.empty()) {
      Open& top = stack.back();
      // The outermost list has a stack size of 1 and its items sit at level 2, below DetailList at
      // level 1; each open item adds one level.
      int level = static_cast<int>(stack.size()) + 1;
      if (top.next == top.list->size()) {
        stack.pop_back();
        // A finished list belongs to the item one level up: with two lists open, level is 3 and
        // the PayItem closed is at level 2. The outermost list belongs to no PayItem, so an empty
        // stack closes nothing here.
        if (!stack.empty()) w.End(level - 1, "PayItem");
        continue;
      }
      // The position moves on before the push below, which may reallocate the stack and leave top
      // dangling; item points into the budget and stays valid.
      const PayItem& item = (*top.list)[top.next++];
      WritePayItemStart(w, level, item, priced);
      stack.push_back({&item.Children, 0});
    }
    w.End(1, "DetailList");
  }

  w.Start(1, "GrandTotalInformation");
  w.Line(2, "TotalAmount", total, {{"currency", "TWD"}});
  w.Line(2, "TotalAmountChinese", total_words);
  w.End(1, "GrandTotalInformation");
  w.End(0, "ETenderSheet");
  return std::move(w.Out());
}

}  // namespace

std::string WriteRequestXML(const Budget& budget) {
  return WriteSheet(budget, "request", false, "0", "新台幣零元整");
}

}  // namespace pcces
