// PCCES eTender sheets (budget, request, submit) and code dictionaries: the
// sheet model, its two readers and the unpriced request sheet writer. Pure
// functions over byte buffers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace pcces {

// The eTender namespace URI published with the PCCES standard.
inline constexpr std::string_view kETenderNamespace =
    "http://pcstd.pcc.gov.tw/2003/eTender";

inline const core::ErrorKind ErrNotBudget{"not a PCCES eTender budget file"};
inline const core::ErrorKind ErrNotDictionary{
    "not a PCCES code dictionary file"};

// Deepest element nesting the readers accept.
inline constexpr int kMaxNesting = 10000;

// One node of the detail list. Trees may be as deep as the reader accepts,
// so copying and destruction walk them without recursion.
struct PayItem {
  std::string Key;
  std::string ItemNo;
  std::string RefItemCode;
  std::string Kind;
  std::string Description;
  std::string Unit;
  std::string Quantity;
  std::string Price;
  std::string Amount;
  std::string Remark;
  std::vector<PayItem> Children;

  PayItem() = default;
  PayItem(const PayItem& other);
  PayItem(PayItem&&) noexcept = default;
  PayItem& operator=(const PayItem& other);
  PayItem& operator=(PayItem&& other) noexcept;
  ~PayItem();
};

// One node of the cost-breakdown or resource list.
struct WorkItem {
  std::string Code;
  std::string RefItemNo;
  std::string Kind;
  std::string Description;
  std::string Unit;
  std::string Quantity;
  std::string OutputQuantity;
  std::string Remark;
  std::vector<WorkItem> Components;

  WorkItem() = default;
  WorkItem(const WorkItem& other);
  WorkItem(WorkItem&&) noexcept = default;
  WorkItem& operator=(const WorkItem& other);
  WorkItem& operator=(WorkItem&& other) noexcept;
  ~WorkItem();
};

struct Budget {
  std::string ApplicationName;
  std::string DocumentType;
  std::string ContractNo;
  std::string Title;
  std::string ProcuringEntity;
  std::string Location;
  std::string TotalAmount;
  std::vector<PayItem> Items;
  std::vector<WorkItem> Analyses;
  std::vector<WorkItem> Resources;
};

struct DictionaryItem {
  std::string Code;
  std::string Name;
  std::string Unit;
};

// Reads an eTender sheet of document type "budget", "request" or "submit".
// Throws core::Error of kind ErrNotBudget.
Budget ReadBudgetXML(std::string_view content);

// Reads a code dictionary, items in file order, repeated codes included.
// Throws core::Error of kind ErrNotDictionary.
std::vector<DictionaryItem> ReadDictionaryXML(std::string_view content);

// Writes the unpriced request sheet of the budget (document type "request",
// total "0").
std::string WriteRequestXML(const Budget& budget);

}  // namespace pcces
