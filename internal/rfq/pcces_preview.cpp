#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "internal/platform/core/text.h"
#include "internal/platform/decimal/decimal.h"
#include "internal/rfq/errors.h"
#include "internal/rfq/pcces.h"
#include "platform/pcces/sheet.h"

namespace rfq {

PccesCandidate& PccesCandidate::operator=(PccesCandidate&& other) noexcept {
  if (this != &other) {
    PccesCandidate old;  // takes the old subtree down without recursion
    old.children = std::move(children);
    item_no = std::move(other.item_no);
    name = std::move(other.name);
    unit = std::move(other.unit);
    quantity = std::move(other.quantity);
    pcces_code = std::move(other.pcces_code);
    pcces_resource_code = std::move(other.pcces_resource_code);
    selected = other.selected;
    children = std::move(other.children);
  }
  return *this;
}

PccesCandidate::~PccesCandidate() {
  if (children.empty()) return;
  std::vector<PccesCandidate> pending = std::move(children);
  children.clear();
  while (!pending.empty()) {
    PccesCandidate last = std::move(pending.back());
    pending.pop_back();
    for (PccesCandidate& kid : last.children) pending.push_back(std::move(kid));
    last.children.clear();
  }
}

namespace {

using decimal::Decimal;

// A text in double quotes, with quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    core::DecodedRune r = core::DecodeRune(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (r.rune == core::kRuneError && r.size == 1) {
      out += fmt::format("\\x{:02x}", c);
      i += 1;
      continue;
    }
    switch (r.rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (r.rune < 0x20 || r.rune == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.append(s.substr(i, r.size));
        }
    }
    i += r.size;
  }
  return out + "\"";
}

[[noreturn]] void Fail(std::string text) {
  throw core::Error(
      ErrNotPccesBudget,
      fmt::format("{}: {}", ErrNotPccesBudget.Text(), std::move(text)));
}

[[noreturn]] void BadQuantity(std::string_view description,
                              std::string_view text) {
  Fail(fmt::format("{} has quantity {}", Quote(description), Quote(text)));
}

// Sign, digits with at most one point, an optional exponent; never negative.
// The exponent is bounded before the text is expanded.
Decimal ReadQuantity(std::string_view description, std::string_view text) {
  size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    int value = 0;
    for (char c : exp) {
      if (c < '0' || c > '9' || value > kMaxQuantityExponent) break;
      value = value * 10 + (c - '0');
    }
    if (value > kMaxQuantityExponent) BadQuantity(description, text);
  }
  std::optional<Decimal> d;
  try {
    d = Decimal::Parse(text);
  } catch (const core::Error&) {
    BadQuantity(description, text);
  }
  if (d->Sign() < 0) BadQuantity(description, text);
  return *d;
}

std::string Show(const Decimal& d) { return d.Round(4).String(); }

std::string Join(const std::string& parent, const std::string& own) {
  if (parent.empty()) return own;
  if (own.empty()) return parent;
  return parent + "." + own;
}

// Materials (codes beginning "M") come preselected.
void ResourceCandidate(const pcces::WorkItem& w, const Decimal& quantity,
                       PccesCandidate& out) {
  out.name = w.Description;
  out.unit = w.Unit;
  out.quantity = Show(quantity);
  out.pcces_resource_code = w.Code;
  out.selected = w.Code.starts_with('M');
}

// Empty code fails; E, L and W codes are left out (their quantity unread).
bool KeepResource(const pcces::WorkItem& w) {
  if (w.Code.empty())
    Fail(fmt::format("resource {} has no code", Quote(w.Description)));
  char c = w.Code[0];
  return c != 'E' && c != 'L' && c != 'W';
}

// The detail list as a tree, pre-order, each list sized before its nodes
// are filled so the frames' pointers stay put.
std::vector<PccesCandidate> WorkItemTree(
    const std::vector<pcces::PayItem>& items) {
  std::vector<PccesCandidate> roots(items.size());
  struct Frame {
    const pcces::PayItem* src;
    PccesCandidate* dst;
    const std::string* prefix;
  };
  static const std::string kNone;
  std::vector<Frame> stack;
  for (size_t i = items.size(); i-- > 0;)
    stack.push_back({&items[i], &roots[i], &kNone});
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const pcces::PayItem& p = *f.src;
    PccesCandidate& c = *f.dst;
    // Below an item without a number the ancestors' numbers are dropped.
    c.item_no = p.ItemNo.empty() ? std::string() : Join(*f.prefix, p.ItemNo);
    c.name = p.Description;
    c.unit = p.Unit;
    c.pcces_code = p.RefItemCode;
    if (!p.Children.empty()) {
      c.selected = true;
      c.children.resize(p.Children.size());
      for (size_t i = p.Children.size(); i-- > 0;) {
        stack.push_back({&p.Children[i], &c.children[i], &c.item_no});
      }
    } else {
      c.quantity = Show(ReadQuantity(p.Description, p.Quantity));
      c.selected = p.Kind != "subtotal" && !p.RefItemCode.empty();
    }
  }
  return roots;
}

using AnalysisIndex =
    std::unordered_map<std::string_view, const pcces::WorkItem*>;

// The materials an analysis needs for `needed`, one running total per code
// in order of first appearance. Walks with an explicit stack and spends
// `visits` from the preview's budget.
std::vector<PccesCandidate> Materials(const pcces::WorkItem& analysis,
                                      const Decimal& needed, int64_t& visits,
                                      int64_t max_visits) {
  struct Total {
    const pcces::WorkItem* first;
    Decimal total;
  };
  std::vector<Total> totals;
  std::unordered_map<std::string_view, size_t> by_code;

  auto divisor_of = [](const pcces::WorkItem& w) {
    if (w.OutputQuantity.empty()) return Decimal(1);
    Decimal d = ReadQuantity(w.Description, w.OutputQuantity);
    return d.IsZero() ? Decimal(1) : d;
  };
  struct Frame {
    const pcces::WorkItem* node;
    Decimal needed;
    Decimal divisor;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({&analysis, needed, divisor_of(analysis)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.node->Components.size()) {
      stack.pop_back();
      continue;
    }
    const pcces::WorkItem& comp = f.node->Components[f.next++];
    if (++visits > max_visits) {
      Fail(fmt::format("analysis {} needs more work than a preview allows",
                       Quote(analysis.Code)));
    }
    Decimal q = ReadQuantity(comp.Description, comp.Quantity);
    Decimal share = Decimal::Div(f.needed * q, f.divisor);
    if (mpz_sizeinbase(share.coefficient().get_mpz_t(), 10) > kMaxShareDigits) {
      Fail(fmt::format("analysis {} needs a quantity too large to expand",
                       Quote(analysis.Code)));
    }
    if (!comp.Components.empty()) {
      Decimal divisor = divisor_of(comp);
      stack.push_back(
          {&comp, std::move(share), std::move(divisor)});  // f is stale now
      continue;
    }
    auto [it, fresh] = by_code.emplace(comp.Code, totals.size());
    if (fresh) {
      totals.push_back({&comp, std::move(share)});
    } else {
      totals[it->second].total += share;
    }
  }
  std::vector<PccesCandidate> out;
  for (const Total& t : totals) {
    if (!KeepResource(*t.first)) continue;
    ResourceCandidate(*t.first, t.total, out.emplace_back());
  }
  return out;
}

// One group per leaf of kind "analysis", depth first in document order.
std::vector<PccesCandidate> MaterialGroups(
    const std::vector<pcces::PayItem>& items, const AnalysisIndex& analyses,
    int64_t max_visits) {
  std::vector<PccesCandidate> groups;
  int64_t visits = 0;
  struct Frame {
    const pcces::PayItem* item;
    std::string number;  // the item's display number, passed on to its children
  };
  std::vector<Frame> stack;
  for (size_t i = items.size(); i-- > 0;)
    stack.push_back({&items[i], items[i].ItemNo});
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    const pcces::PayItem& p = *f.item;
    if (!p.Children.empty()) {
      for (size_t i = p.Children.size(); i-- > 0;) {
        stack.push_back({&p.Children[i], Join(f.number, p.Children[i].ItemNo)});
      }
      continue;
    }
    if (p.Kind != "analysis") continue;
    Decimal needed = ReadQuantity(p.Description, p.Quantity);
    PccesCandidate& g = groups.emplace_back();
    g.item_no = f.number;
    g.name = p.Description;
    g.unit = p.Unit;
    g.quantity = Show(needed);
    g.pcces_code = p.RefItemCode;
    g.selected = true;
    auto a = analyses.find(p.RefItemCode);
    if (a != analyses.end())
      g.children = Materials(*a->second, needed, visits, max_visits);
  }
  return groups;
}

}  // namespace

PccesPreview PreviewPcces(std::string_view content, int64_t max_visits) {
  pcces::Budget budget;
  try {
    budget = pcces::ReadBudgetXML(content);
  } catch (const core::Error& e) {
    throw core::Error::Wrap(ErrNotPccesBudget, ErrNotPccesBudget.Text(), e);
  }
  PccesPreview out;
  out.title = budget.Title;
  out.work_items = WorkItemTree(budget.Items);
  for (const pcces::WorkItem& w : budget.Resources) {
    if (!KeepResource(w)) continue;
    ResourceCandidate(w, ReadQuantity(w.Description, w.Quantity),
                      out.resources.emplace_back());
  }
  AnalysisIndex analyses;
  for (const pcces::WorkItem& a : budget.Analyses)
    analyses[a.Code] = &a;  // the later wins
  out.by_work_item = MaterialGroups(budget.Items, analyses, max_visits);
  return out;
}

namespace {

void WriteCandidates(json::Writer& w, const std::vector<PccesCandidate>& list) {
  struct Frame {
    const std::vector<PccesCandidate>* list;
    size_t next;
  };
  std::vector<Frame> stack{{&list, 0}};
  w.BeginArray();
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.list->size()) {
      stack.pop_back();
      w.EndArray();
      if (!stack.empty()) w.EndObject();  // the candidate that owned the list
      continue;
    }
    const PccesCandidate& c = (*f.list)[f.next++];
    w.BeginObject()
        .Key("itemNo")
        .String(c.item_no)
        .Key("name")
        .String(c.name)
        .Key("unit")
        .String(c.unit)
        .Key("quantity")
        .String(c.quantity)
        .Key("pccesCode")
        .String(c.pcces_code)
        .Key("pccesResourceCode")
        .String(c.pcces_resource_code)
        .Key("selected")
        .Bool(c.selected)
        .Key("children")
        .BeginArray();
    stack.push_back({&c.children, 0});
  }
}

}  // namespace

void Write(json::Writer& w, const PccesPreview& p) {
  w.BeginObject().Key("title").String(p.title).Key("workItems");
  WriteCandidates(w, p.work_items);
  w.Key("resources");
  WriteCandidates(w, p.resources);
  w.Key("byWorkItem");
  WriteCandidates(w, p.by_work_item);
  w.EndObject();
}

void Write(json::Writer& w, const PccesCode& c) {
  w.BeginObject()
      .Key("code")
      .String(c.code)
      .Key("name")
      .String(c.name)
      .Key("unit")
      .String(c.unit);
  w.EndObject();
}

}  // namespace rfq
