#include <fmt/format.h>
#include <gmpxx.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/platform/core/cpus.h"
#include "internal/platform/core/parallel.h"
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


[[noreturn]] void Fail(std::string text) {
  throw core::Error(
      ErrNotPccesBudget,
      fmt::format("{}: {}", ErrNotPccesBudget.Text(), std::move(text)));
}

[[noreturn]] void BadQuantity(std::string_view description,
                              std::string_view text) {
  Fail(fmt::format("{} has quantity {}", core::QuoteText(description), core::QuoteText(text)));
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
    Fail(fmt::format("resource {} has no code", core::QuoteText(w.Description)));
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

mpz_class Pow10(unsigned long n) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, n);
  return p;
}

// out = num / den rounded half away from zero; both non-negative.
void DivRound(mpz_class& out, mpz_class& rem, const mpz_class& num,
              const mpz_class& den) {
  mpz_tdiv_qr(out.get_mpz_t(), rem.get_mpz_t(), num.get_mpz_t(),
              den.get_mpz_t());
  rem *= 2;
  if (rem >= den) ++out;
}

// The component visits left to a preview, shared by every expander working
// on it so that the bound holds for the preview as a whole. Expanders take
// visits in slices, so that runs on several threads seldom meet here.
class VisitBudget {
 public:
  explicit VisitBudget(int64_t max_visits)
      : left_(std::max<int64_t>(max_visits, 0)),
        slice_(std::clamp<int64_t>(max_visits / 256, 1, 4096)) {}

  // A slice of the visits left; 0 when none are.
  int64_t Take() {
    int64_t left = left_.load(std::memory_order_relaxed);
    while (left > 0) {
      int64_t got = std::min(left, slice_);
      if (left_.compare_exchange_weak(left, left - got, std::memory_order_relaxed)) return got;
    }
    return 0;
  }

  // Leaves nothing to take: the other runs stop at their next slice.
  void Close() { left_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> left_;
  const int64_t slice_;
};

// Expands analyses into materials for the whole preview. A share is rounded
// to 16 places, so below the pay item every share is kept as an integer
// count of 10^-16; each component's factor (its quantity over its parent's
// divisor) is worked out once, as many pay items expand the same analysis.
// Spends the preview's visit budget.
class Expander {
 public:
  explicit Expander(VisitBudget& budget) : budget_(budget) {}
  int64_t Visits() const { return visits_; }

  // The materials `analysis` needs for `needed`, one running total per code
  // in order of first appearance; walked with an explicit stack.
  std::vector<PccesCandidate> Materials(const pcces::WorkItem& analysis,
                                        const Decimal& needed) {
    // Frames and totals are reused from group to group (with their numbers'
    // storage); `depth` and `count` say how many are live.
    size_t depth = 0, count = 0;
    by_code_.clear();
    auto push = [&](const pcces::WorkItem* node, const Decimal* divisor,
                    const mpz_class& v) {
      if (depth == stack_.size()) stack_.emplace_back();
      Frame& f = stack_[depth++];
      f.node = node;
      f.divisor = divisor;
      f.needed = v;
      f.next = 0;
    };
    // The pay item's quantity at scale 16, or with `extra` places beyond.
    int extra = needed.scale() - kPlaces;
    push(&analysis, &Divisor(analysis), needed.coefficient());
    if (extra < 0)
      stack_[0].needed *= Pow10(static_cast<unsigned long>(-extra));
    const mpz_class extra_pow =
        Pow10(static_cast<unsigned long>(std::max(extra, 0)));
    while (depth > 0) {
      Frame& f = stack_[depth - 1];
      if (f.next == f.node->Components.size()) {
        --depth;
        continue;
      }
      const pcces::WorkItem& comp = f.node->Components[f.next++];
      if (allowed_ == 0 && (allowed_ = budget_.Take()) == 0) {
        Fail(fmt::format("analysis {} needs more work than a preview allows",
                         core::QuoteText(analysis.Code)));
      }
      --allowed_;
      ++visits_;
      const Factor& k = FactorOf(comp, *f.divisor);
      num_ = f.needed * k.times;
      if (depth == 1 && extra > 0) {
        DivRound(share_, rem_, num_, k.over * extra_pow);
      } else if (k.over == 1) {
        share_ = num_;
      } else {
        DivRound(share_, rem_, num_, k.over);
      }
      if (mpz_sizeinbase(share_.get_mpz_t(), 2) > kMaxShareBits) {
        Fail(fmt::format("analysis {} needs a quantity too large to expand",
                         core::QuoteText(analysis.Code)));
      }
      if (!comp.Components.empty()) {
        push(&comp, &Divisor(comp), share_);  // f is stale now
        continue;
      }
      size_t at = Find(comp.Code, count);
      if (at == count) {
        if (count == totals_.size()) totals_.emplace_back();
        totals_[count].first = &comp;
        totals_[count].total = share_;
        if (count >= kLinearFind) by_code_.emplace(comp.Code, count);
        ++count;
      } else {
        totals_[at].total += share_;
      }
    }
    std::vector<PccesCandidate> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const Total& t = totals_[i];
      if (!KeepResource(*t.first)) continue;
      PccesCandidate& c = out.emplace_back();
      c.name = t.first->Description;
      c.unit = t.first->Unit;
      c.quantity = ShowScaled(t.total);
      c.pcces_resource_code = t.first->Code;
      c.selected = t.first->Code.starts_with('M');
    }
    return out;
  }

 private:
  static constexpr int kPlaces = decimal::kDivisionPlaces;
  // About kMaxShareDigits decimal digits.
  static constexpr size_t kMaxShareBits = kMaxShareDigits * 332 / 100;

  // share = needed (at scale 16) * times / over, rounded.
  struct Factor {
    mpz_class times;
    mpz_class over;
  };
  struct Frame {
    const pcces::WorkItem* node = nullptr;
    const Decimal* divisor = nullptr;
    mpz_class needed;
    size_t next = 0;
  };
  struct Total {
    const pcces::WorkItem* first = nullptr;
    mpz_class total;
  };

  // q / d with q = a·10^-sa and d = b·10^-sb is (a·10^sb) / (b·10^sa).
  const Factor& FactorOf(const pcces::WorkItem& comp, const Decimal& divisor) {
    auto it = factors_.find(&comp);
    if (it == factors_.end()) {
      Decimal q = ReadQuantity(comp.Description, comp.Quantity);
      Factor k{
          q.coefficient() * Pow10(static_cast<unsigned long>(divisor.scale())),
          divisor.coefficient() * Pow10(static_cast<unsigned long>(q.scale()))};
      it = factors_.emplace(&comp, std::move(k)).first;
    }
    return it->second;
  }

  // The output quantity; 1 when empty or zero.
  const Decimal& Divisor(const pcces::WorkItem& w) {
    auto it = divisors_.find(&w);
    if (it == divisors_.end()) {
      Decimal d = w.OutputQuantity.empty()
                      ? Decimal(1)
                      : ReadQuantity(w.Description, w.OutputQuantity);
      if (d.IsZero()) d = Decimal(1);
      it = divisors_.emplace(&w, std::move(d)).first;
    }
    return it->second;
  }

  // Codes of the first totals are compared in place; only a long list of
  // them is hashed.
  static constexpr size_t kLinearFind = 16;
  size_t Find(std::string_view code, size_t count) const {
    size_t n = std::min(count, kLinearFind);
    for (size_t i = 0; i < n; ++i) {
      if (totals_[i].first->Code == code) return i;
    }
    if (count <= kLinearFind) return count;
    auto it = by_code_.find(code);
    return it == by_code_.end() ? count : it->second;
  }

  // A count of 10^-16 shown at 4 places.
  std::string ShowScaled(const mpz_class& v) {
    static const mpz_class kTo4 = Pow10(kPlaces - 4);
    DivRound(num_, rem_, v, kTo4);
    std::string digits = num_.get_str();
    if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
    std::string out = digits.substr(0, digits.size() - 4);
    std::string_view frac(digits.data() + digits.size() - 4, 4);
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
    if (!frac.empty()) out.append(".").append(frac);
    return out;
  }

  VisitBudget& budget_;
  int64_t allowed_ = 0;  // taken from the budget, not yet spent
  int64_t visits_ = 0;
  // Node-based maps: frames keep pointers to their values.
  std::unordered_map<const pcces::WorkItem*, Factor> factors_;
  std::unordered_map<const pcces::WorkItem*, Decimal> divisors_;
  std::vector<Total> totals_;
  std::unordered_map<std::string_view, size_t> by_code_;
  std::vector<Frame> stack_;
  mpz_class num_, share_, rem_;  // scratch, kept to save allocations
};

// The pay items of kind "analysis" that are leaves, depth first in document
// order, each with its display number.
struct AnalysisLeaf {
  const pcces::PayItem* item;
  std::string number;
};

std::vector<AnalysisLeaf> AnalysisLeaves(const std::vector<pcces::PayItem>& items) {
  std::vector<AnalysisLeaf> leaves;
  std::vector<AnalysisLeaf> stack;
  for (size_t i = items.size(); i-- > 0;) stack.push_back({&items[i], items[i].ItemNo});
  while (!stack.empty()) {
    AnalysisLeaf f = std::move(stack.back());
    stack.pop_back();
    const pcces::PayItem& p = *f.item;
    if (!p.Children.empty()) {
      for (size_t i = p.Children.size(); i-- > 0;) {
        stack.push_back({&p.Children[i], Join(f.number, p.Children[i].ItemNo)});
      }
      continue;
    }
    if (p.Kind == "analysis") leaves.push_back(std::move(f));
  }
  return leaves;
}

PccesCandidate MaterialGroup(const AnalysisLeaf& leaf, const AnalysisIndex& analyses,
                             Expander& expander) {
  const pcces::PayItem& p = *leaf.item;
  Decimal needed = ReadQuantity(p.Description, p.Quantity);
  PccesCandidate g;
  g.item_no = leaf.number;
  g.name = p.Description;
  g.unit = p.Unit;
  g.quantity = Show(needed);
  g.pcces_code = p.RefItemCode;
  g.selected = true;
  auto a = analyses.find(p.RefItemCode);
  if (a != analyses.end()) g.children = expander.Materials(*a->second, needed);
  return g;
}

// Groups are independent, so a large sheet's are expanded in runs on a few
// threads, each run with its own expander, all spending the one budget.
// Nothing when any run fails (running out of budget included): the caller
// then expands one group after another, which meets the first failure in
// document order.
std::optional<std::vector<PccesCandidate>> ExpandSideBySide(
    const std::vector<AnalysisLeaf>& leaves, const AnalysisIndex& analyses, int64_t max_visits,
    int64_t& spent) {
  constexpr size_t kLeast = 64;  // fewer groups are not worth a thread
  constexpr size_t kMostRuns = 4;
  size_t runs = std::min<size_t>({leaves.size() / kLeast, kMostRuns, core::UsableCpus()});
  if (runs <= 1) return std::nullopt;
  std::vector<PccesCandidate> groups(leaves.size());
  VisitBudget budget(max_visits);
  std::atomic<int64_t> visits{0};
  std::atomic<bool> failed{false};
  auto run = [&](size_t r) {
    size_t begin = leaves.size() * r / runs, end = leaves.size() * (r + 1) / runs;
    Expander expander(budget);
    try {
      for (size_t i = begin; i < end && !failed.load(); ++i) {
        groups[i] = MaterialGroup(leaves[i], analyses, expander);
      }
    } catch (...) {
      failed = true;
      budget.Close();
      visits += expander.Visits();
      throw;
    }
    visits += expander.Visits();
  };
  try {
    core::ParallelFor(runs, runs, run);
  } catch (...) {
    spent += visits;
    return std::nullopt;
  }
  spent += visits;
  return groups;
}

// One group per leaf of kind "analysis", depth first in document order.
std::vector<PccesCandidate> MaterialGroups(const std::vector<pcces::PayItem>& items,
                                           const AnalysisIndex& analyses, int64_t max_visits,
                                           int64_t& spent) {
  std::vector<AnalysisLeaf> leaves = AnalysisLeaves(items);
  if (auto groups = ExpandSideBySide(leaves, analyses, max_visits, spent)) {
    return std::move(*groups);
  }
  std::vector<PccesCandidate> groups;
  groups.reserve(leaves.size());
  VisitBudget budget(max_visits);
  Expander expander(budget);
  struct Count {
    int64_t& spent;
    const Expander& expander;
    ~Count() { spent += expander.Visits(); }
  } count{spent, expander};
  for (const AnalysisLeaf& leaf : leaves) {
    groups.push_back(MaterialGroup(leaf, analyses, expander));
  }
  return groups;
}

}  // namespace

PccesPreview PreviewPcces(std::string_view content, int64_t max_visits, int64_t* visits) {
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
  int64_t unreported = 0;
  int64_t& spent = visits != nullptr ? *visits : unreported;
  spent = 0;
  out.by_work_item = MaterialGroups(budget.Items, analyses, max_visits, spent);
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
