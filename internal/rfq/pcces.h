// PCCES on the RFQ side: the budget preview (candidate lines from an eTender
// sheet, computed in memory) and the records of the code dictionary search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/writer.h"

namespace rfq {

// Component visits one preview may spend expanding unit-price analyses
// (many pay items may need one large analysis); a sheet that needs more is
// refused as not a usable budget.
inline constexpr int64_t kMaxPreviewVisits = 2'000'000;
// Largest exponent a quantity may carry (either sign), and the most digits a
// computed material share may reach.
inline constexpr int kMaxQuantityExponent = 100;
inline constexpr size_t kMaxShareDigits = 1000;

// One candidate line. Trees may be as deep as the sheet reader accepts, so
// destruction walks them without recursion.
struct PccesCandidate {
  std::string item_no;
  std::string name;
  std::string unit;
  std::string quantity;  // at most 4 decimals; empty for a group of the tree
  std::string pcces_code;
  std::string pcces_resource_code;
  bool selected = false;
  std::vector<PccesCandidate> children;

  PccesCandidate() = default;
  PccesCandidate(const PccesCandidate&) = delete;
  PccesCandidate& operator=(const PccesCandidate&) = delete;
  PccesCandidate(PccesCandidate&&) noexcept = default;
  PccesCandidate& operator=(PccesCandidate&& other) noexcept;
  ~PccesCandidate();
};

struct PccesPreview {
  std::string title;
  std::vector<PccesCandidate> work_items;
  std::vector<PccesCandidate> resources;
  std::vector<PccesCandidate> by_work_item;  // one group per analysis pay item
};

// A dictionary search hit.
struct PccesCode {
  std::string code;
  std::string name;
  std::string unit;
};

// The work-item tree, the resources and the materials per analysis pay item
// of an eTender sheet. Throws core::Error of kind ErrNotPccesBudget when the
// sheet does not read, a quantity is bad or the expansion needs more than
// `max_visits` component visits or too large a share. The bound holds for
// the expansion as a whole, however many threads share it; a sheet that
// fails is expanded at most once more to name its first failure. When
// `visits` is given it receives the visits spent in all.
PccesPreview PreviewPcces(std::string_view content, int64_t max_visits = kMaxPreviewVisits,
                          int64_t* visits = nullptr);

// Every list as an array ([] when empty); written without recursion.
void Write(json::Writer& w, const PccesPreview& p);
void Write(json::Writer& w, const PccesCode& c);

}  // namespace rfq
