/*
 * Reads budget sheets and code dictionaries into plain structs, and gives the item trees copy,
 * assignment and destruction that do not recurse. ReadBudgetXML and ReadDictionaryXML each hand a
 * handler to ParseXML, which reports starts, ends and text to it; the handler fills the result in
 * place, with TextTarget gathering element text. BudgetReader follows the document with a stack of
 * frames, DictionaryReader with a depth counter, since its layout is flat. A core::Error from the
 * parser or a handler is rethrown under the kind of the file being read, and checks that need the
 * whole document run after parsing.
 */
#include "platform/pcces/sheet.h"

#include <fmt/format.h>

#include <utility>

#include "internal/platform/core/text.h"
#include "platform/pcces/xmlreader.h"

namespace pcces {

// Tree copies and destruction walk with an explicit work list, so a tree as
// deep as the reader accepts never exhausts the stack.
namespace {

// Empties the subtree by moving nodes into one flat list and destroying them one at a time. By the
// time a node dies its children have moved to that list, so nesting depth costs heap and not call
// stack.
template <class T, std::vector<T> T::*Kids>
void DestroyKids(T& node) {
  // The destructor calls this function again for each node taken from the list; with its children
  // already gone, the call ends here.
  if ((node.*Kids).empty()) return;
  std::vector<T> pending = std::move(node.*Kids);
  (node.*Kids).clear();
  while (!pending.empty()) {
    T last = std::move(pending.back());
    pending.pop_back();
    for (T& kid : last.*Kids) pending.push_back(std::move(kid));
    (last.*Kids).clear();
  }
}

// Copies the subtree below src into dst, one list of siblings per step. CopyFields must leave the
// child list alone, since copying it there would bring the recursion back.
template <class T, std::vector<T> T::*Kids, void (*CopyFields)(T&, const T&)>
void CopyKids(T& dst, const T& src) {
  std::vector<std::pair<const T*, T*>> work{{&src, &dst}};
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    const auto& from = s->*Kids;
    auto& to = d->*Kids;
    to.clear();
    to.reserve(from.size());
    for (const T& kid : from) CopyFields(to.emplace_back(), kid);
    for (std::size_t i = 0; i < from.size(); ++i) {
      // Pointers into the new list are taken only after it is full; it does not grow again, so
      // they stay valid until their pair is taken from the work list.
      work.emplace_back(&from[i], &to[i]);
    }
  }
}

// Copies the fields other than Children. Copying and move assignment both rely on it, so a field
// added to PayItem must be added here or it is lost on those paths.
void CopyPayFields(PayItem& d, const PayItem& s) {
  d.Key = s.Key;
  d.ItemNo = s.ItemNo;
  d.RefItemCode = s.RefItemCode;
  d.Kind = s.Kind;
  d.Description = s.Description;
  d.Unit = s.Unit;
  d.Quantity = s.Quantity;
  d.Price = s.Price;
  d.Amount = s.Amount;
  d.Remark = s.Remark;
}

void CopyWorkFields(WorkItem& d, const WorkItem& s) {
  d.Code = s.Code;
  d.RefItemNo = s.RefItemNo;
  d.Kind = s.Kind;
  d.Description = s.Description;
  d.Unit = s.Unit;
  d.Quantity = s.Quantity;
  d.OutputQuantity = s.OutputQuantity;
  d.Remark = s.Remark;
}

}  // namespace

PayItem::PayItem(const PayItem& other) {
  CopyPayFields(*this, other);
  CopyKids<PayItem, &PayItem::Children, CopyPayFields>(*this, other);
}
PayItem& PayItem::operator=(const PayItem& other) {
  // The copy is complete before this item is touched, so it keeps its old value if copying throws,
  // and assigning from one of its own descendants works.
  if (this != &other) *this = PayItem(other);
  return *this;
}
PayItem& PayItem::operator=(PayItem&& other) noexcept {
  if (this != &other) {
    DestroyKids<PayItem, &PayItem::Children>(*this);
    CopyPayFields(*this, other);
    Children = std::move(other.Children);
  }
  return *this;
}
PayItem::~PayItem() { DestroyKids<PayItem, &PayItem::Children>(*this); }

WorkItem::WorkItem(const WorkItem& other) {
  CopyWorkFields(*this, other);
  CopyKids<WorkItem, &WorkItem::Components, CopyWorkFields>(*this, other);
}
WorkItem& WorkItem::operator=(const WorkItem& other) {
  if (this != &other) *this = WorkItem(other);
  return *this;
}
WorkItem& WorkItem::operator=(WorkItem&& other) noexcept {
  if (this != &other) {
    DestroyKids<WorkItem, &WorkItem::Components>(*this);
    CopyWorkFields(*this, other);
    Components = std::move(other.Components);
  }
  return *this;
}
WorkItem::~WorkItem() { DestroyKids<WorkItem, &WorkItem::Components>(*this); }

namespace {

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// Value of the first attribute with this local name, whatever its namespace.
const XMLAttr* FindAttr(std::span<const XMLAttr> attrs, std::string_view local) {
  for (const auto& a : attrs) {
    if (a.name.local == local) return &a;
  }
  // Null tells a missing attribute from an empty one: a missing contractNo leaves the budget's
  // value as it was.
  return nullptr;
}

std::string_view AttrValue(std::span<const XMLAttr> attrs,
                           std::string_view local) {
  const XMLAttr* a = FindAttr(attrs, local);
  return a ? a->value : std::string_view();
}

bool IsZhTW(std::span<const XMLAttr> attrs) {
  const XMLAttr* a = FindAttr(attrs, "language");
  return a != nullptr && a->value == "zh-TW";
}

core::Error WrongRoot(std::string_view want, std::string_view have) {
  return core::Error(
      fmt::format("expected element type <{}> but have <{}>", want, have));
}

// Collects the own character data of one element at a time; elements that
// carry text never nest inside each other here.
class TextTarget {
 public:
  // The target must stay in place until End, which writes to it.
  void Begin(std::string* target) {
    target_ = target;
    text_.clear();
  }
  void Append(std::string_view s) { text_.append(s); }
  // Trimming waits for the whole text, because trimming each piece would lose inner spaces: "工程",
  // " & " and "名稱" must give "工程 & 名稱".
  void End() { *target_ = Trimmed(text_); }

 private:
  std::string* target_ = nullptr;
  std::string text_;
};

class BudgetReader : public XMLHandler {
 public:
  explicit BudgetReader(Budget& budget) : budget_(budget) {}

  bool HasDetailList() const { return has_detail_list_; }

  void StartElement(const XMLName& name,
                    std::span<const XMLAttr> attrs) override {
    if (stack_.empty()) {
      if (name.local != "ETenderSheet") {
        throw WrongRoot("ETenderSheet", name.local);
      }
      budget_.ApplicationName = Trimmed(AttrValue(attrs, "applicationName"));
      // Not trimmed, unlike the application name, so a padded " budget" fails the type check after
      // parsing.
      budget_.DocumentType = std::string(AttrValue(attrs, "documentType"));
      stack_.push_back({Kind::kRoot});
      return;
    }
    // The reference may dangle after the next push, so each branch returns straight after pushing.
    Frame& top = stack_.back();
    std::string_view local = name.local;
    switch (top.kind) {
      case Kind::kRoot:
        if (local == "TenderInformation") {
          if (const XMLAttr* a = FindAttr(attrs, "contractNo")) {
            budget_.ContractNo = Trimmed(a->value);
          }
          return Push(Kind::kTender);
        }
        if (local == "DetailList") {
          // Set only directly under the root, so a DetailList nested elsewhere does not make the
          // file a budget.
          has_detail_list_ = true;
          return Push(Kind::kDetailList);
        }
        if (local == "CostBreakdownList") return Push(Kind::kAnalyses);
        if (local == "ResourceList") return Push(Kind::kResources);
        if (local == "GrandTotalInformation") return Push(Kind::kGrandTotal);
        break;
      case Kind::kTender:
        if (local == "ProcuringEntity") {
          return PushChoice(attrs, entity_chosen_, &budget_.ProcuringEntity);
        }
        if (local == "ContractTitle") {
          return PushChoice(attrs, title_chosen_, &budget_.Title);
        }
        if (local == "ContractLocation") return PushText(&budget_.Location);
        break;
      case Kind::kGrandTotal:
        if (local == "TotalAmount") return PushText(&budget_.TotalAmount);
        break;
      case Kind::kDetailList:
        if (local == "PayItem") return PushPayItem(budget_.Items, attrs);
        break;
      case Kind::kAnalyses:
        if (local == "WorkItem") return PushWorkItem(budget_.Analyses, attrs);
        break;
      case Kind::kResources:
        if (local == "WorkItem") return PushWorkItem(budget_.Resources, attrs);
        break;
      case Kind::kPayItem: {
        PayItem* item = top.pay;
        if (local == "PayItem") return PushPayItem(item->Children, attrs);
        if (local == "Description") {
          return PushChoice(attrs, top.description_chosen, &item->Description);
        }
        if (local == "Unit") {
          return PushChoice(attrs, top.unit_chosen, &item->Unit);
        }
        if (local == "Quantity") return PushText(&item->Quantity);
        if (local == "Price") return PushText(&item->Price);
        if (local == "Amount") return PushText(&item->Amount);
        if (local == "Remark") return PushText(&item->Remark);
        break;
      }
      case Kind::kWorkItem: {
        WorkItem* item = top.work;
        if (local == "WorkItem") {
          return PushWorkItem(item->Components, attrs);
        }
        if (local == "Description") {
          return PushChoice(attrs, top.description_chosen, &item->Description);
        }
        if (local == "Unit") {
          return PushChoice(attrs, top.unit_chosen, &item->Unit);
        }
        if (local == "Quantity") return PushText(&item->Quantity);
        if (local == "Remark") return PushText(&item->Remark);
        break;
      }
      case Kind::kText:
      case Kind::kSkip:
        break;
    }
    // Unknown elements get a frame too: EndElement pops one per element, and whatever lies below a
    // skipped element is skipped with it.
    Push(Kind::kSkip);
  }

  void EndElement() override {
    if (stack_.back().kind == Kind::kText) text_.End();
    stack_.pop_back();
  }

  void Text(std::string_view s) override {
    // Text of an element nested in a text element meets a skip frame and is dropped, so only the
    // element's own characters are kept.
    if (!stack_.empty() && stack_.back().kind == Kind::kText) text_.Append(s);
  }

 private:
  enum class Kind {
    kRoot,
    kTender,
    kDetailList,
    kAnalyses,
    kResources,
    kGrandTotal,
    kPayItem,
    kWorkItem,
    kText,
    kSkip
  };
  struct Frame {
    Kind kind;
    PayItem* pay = nullptr;
    WorkItem* work = nullptr;
    bool description_chosen = false;
    bool unit_chosen = false;
  };

  void Push(Kind kind) { stack_.push_back({kind}); }

  void PushText(std::string* target) {
    text_.Begin(target);
    Push(Kind::kText);
  }

  // Language choice: only the first "zh-TW" element counts.
  void PushChoice(std::span<const XMLAttr> attrs, bool& chosen,
                  std::string* target) {
    if (chosen || !IsZhTW(attrs)) return Push(Kind::kSkip);
    // Set before the push, because chosen may refer to a flag in the top frame, and the push may
    // reallocate the stack.
    chosen = true;
    PushText(target);
  }

  void PushPayItem(std::vector<PayItem>& list, std::span<const XMLAttr> attrs) {
    // This may move the finished siblings in the list. Open items are not affected: a list grows
    // only while its owner is the top frame, and by then no item of that list is still open.
    PayItem& item = list.emplace_back();
    item.Key = Trimmed(AttrValue(attrs, "itemKey"));
    item.ItemNo = Trimmed(AttrValue(attrs, "itemNo"));
    item.RefItemCode = Trimmed(AttrValue(attrs, "refItemCode"));
    item.Kind = Trimmed(AttrValue(attrs, "itemKind"));
    stack_.push_back({Kind::kPayItem, &item});
  }

  void PushWorkItem(std::vector<WorkItem>& list,
                    std::span<const XMLAttr> attrs) {
    WorkItem& item = list.emplace_back();
    item.Code = Trimmed(AttrValue(attrs, "itemCode"));
    item.RefItemNo = Trimmed(AttrValue(attrs, "refItemNo"));
    item.Kind = Trimmed(AttrValue(attrs, "itemKind"));
    item.OutputQuantity = Trimmed(AttrValue(attrs, "analysisOutputQuantity"));
    stack_.push_back({Kind::kWorkItem, nullptr, &item});
  }

  Budget& budget_;
  std::vector<Frame> stack_;
  TextTarget text_;
  bool has_detail_list_ = false;
  // These two flags last for the whole document, while the flags for description and unit belong
  // to one item's frame.
  bool title_chosen_ = false;
  bool entity_chosen_ = false;
};

class DictionaryReader : public XMLHandler {
 public:
  explicit DictionaryReader(std::vector<DictionaryItem>& items)
      : items_(items) {}

  void StartElement(const XMLName& name,
                    std::span<const XMLAttr>) override {
    ++depth_;
    if (depth_ == 1) {
      if (name.local != "NewDataSet") throw WrongRoot("NewDataSet", name.local);
      return;
    }
    if (depth_ == 2) {
      // Set again for each child of the root, so the fields of an element with another name are
      // ignored.
      in_item_ = name.local == "mrsbaseA";
      if (in_item_) items_.emplace_back();
      return;
    }
    if (depth_ == 3 && in_item_) {
      DictionaryItem& item = items_.back();
      if (name.local == "pccesCode") {
        text_depth_ = depth_;
        text_.Begin(&item.Code);
      } else if (name.local == "cName") {
        text_depth_ = depth_;
        text_.Begin(&item.Name);
      } else if (name.local == "unitName") {
        text_depth_ = depth_;
        text_.Begin(&item.Unit);
      }
    }
  }

  void EndElement() override {
    // depth_ is at least 1 here, so a text_depth_ of 0 matches no element. An element nested in a
    // text field ends at a greater depth and leaves the field open.
    if (depth_ == text_depth_) {
      text_.End();
      text_depth_ = 0;
    }
    --depth_;
  }

  void Text(std::string_view s) override {
    if (text_depth_ != 0 && depth_ == text_depth_) text_.Append(s);
  }

 private:
  std::vector<DictionaryItem>& items_;
  int depth_ = 0;
  int text_depth_ = 0;
  bool in_item_ = false;
  TextTarget text_;
};

XMLOptions ReaderOptions() {
  XMLOptions options;
  options.max_depth = kMaxNesting;
  return options;
}

}  // namespace

Budget ReadBudgetXML(std::string_view content) {
  Budget budget;
  BudgetReader reader(budget);
  try {
    ParseXML(content, ReaderOptions(), reader);
  } catch (const core::Error& e) {
    throw core::Error::Wrap(ErrNotBudget, ErrNotBudget.Text(), e);
  }
  const std::string& type = budget.DocumentType;
  // Only the presence of a DetailList is required; an empty one is accepted.
  if ((type != "budget" && type != "request" && type != "submit") ||
      !reader.HasDetailList()) {
    throw core::Error(ErrNotBudget);
  }
  return budget;
}

std::vector<DictionaryItem> ReadDictionaryXML(std::string_view content) {
  std::vector<DictionaryItem> items;
  DictionaryReader reader(items);
  try {
    ParseXML(content, ReaderOptions(), reader);
  } catch (const core::Error& e) {
    throw core::Error::Wrap(ErrNotDictionary, ErrNotDictionary.Text(), e);
  }
  if (items.empty()) throw core::Error(ErrNotDictionary);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Codes were trimmed while reading, so a blank one is empty here. Items are counted from 1 in
    // the message: index 2 is reported as item 3.
    if (items[i].Code.empty()) {
      throw core::Error(ErrNotDictionary,
                        fmt::format("{}: item {} has no pccesCode",
                                    ErrNotDictionary.Text(), i + 1));
    }
  }
  return items;
}

}  // namespace pcces
