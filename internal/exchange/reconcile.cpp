/*
 * Checks a quotation against the RFQ it answers and collects the disagreements as field errors, so
 * one bad field does not hide the next. Reconcile compares the header, matches reply lines to RFQ
 * lines by id, then recalculates the totals. Exclusive lines are settled at once by CheckPrice and
 * summed; tax-inclusive lines are held back, because their net share depends on the net of the
 * whole reply. Recalculated amounts, not the stated ones, feed the totals, so a wrong line total
 * does not shift the expected totals.
 */
#include "internal/exchange/reconcile.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

namespace exchange {

using decimal::Decimal;

namespace {

// Compared with both the reply's price basis and a line's tax basis. Any other value, including an
// empty one, is handled as exclusive.
constexpr std::string_view kTaxInclusive = "TAX_INCLUSIVE";

Decimal Num(const std::string& text) { return Decimal::Parse(text); }

void Add(std::vector<FieldError>& out, std::string path, std::string_view code,
         std::string message) {
  out.push_back({std::move(path), std::string(code), std::move(message)});
}

// Exclusive line check: gives the recalculated total round0(q × price).
Decimal CheckPrice(const std::string& path, const Decimal& q,
                   const std::string& original, const std::string& normalized,
                   const std::string& line_total,
                   std::vector<FieldError>& out) {
  Decimal price = Num(original);
  // Compares values, not text: "10" and "10.0000" agree.
  if (Num(normalized) != price) {
    Add(out, path + "/normalizedNetUnitPrice", "NORMALIZED_PRICE_MISMATCH",
        "The normalized net unit price differs from the original tax-exclusive "
        "price.");
  }
  Decimal t = Round0(q * price);
  if (Num(line_total) != t) {
    Add(out, path + "/lineTotal", "LINE_TOTAL_MISMATCH",
        "The line total differs from quantity times net unit price.");
  }
  // Returned even when the stated total was wrong, so the caller sums the correct amount.
  return t;
}

// A tax-inclusive line kept until the net total is known. Its stated total is a net share, so it
// cannot be compared with the gross here.
struct InclusiveLine {
  std::string path;
  Decimal gross;
  Decimal stated;
};

}  // namespace

const Decimal& TaxRate() {
  static const Decimal rate = Decimal::Parse("0.05");
  return rate;
}

Decimal Round0(const Decimal& x) { return x.Round(0); }
Decimal Round4(const Decimal& x) { return x.Round(4); }
Decimal Div(const Decimal& a, const Decimal& b) {
  return Decimal::Div(a, b, 16);
}

// For example 100 / 1.05 = 95.238095…, which becomes 95.2381.
Decimal InclusiveNetUnitPrice(const Decimal& price) {
  return Round4(Div(price, Decimal(1) + TaxRate()));
}

// Walks the tree with an explicit stack instead of recursion. Roots and children are pushed in
// reverse so that the first one is popped first, which gives pre-order. The pointers lead into the
// RFQ, which must outlive the result.
std::vector<const Node*> CollectLines(const RFQ& rfq) {
  std::vector<const Node*> lines;
  std::vector<const Node*> stack;
  for (auto it = rfq.nodes.rbegin(); it != rfq.nodes.rend(); ++it)
    stack.push_back(&*it);
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->node_type == "LINE") lines.push_back(n);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
      stack.push_back(&*it);
  }
  return lines;
}

std::vector<FieldError> Reconcile(const RFQ& rfq, const Quotation& quotation) {
  std::vector<FieldError> out;

  if (quotation.rfq_document_id != rfq.document_id) {
    Add(out, "/rfqDocumentId", "RFQ_DOCUMENT_MISMATCH",
        "The reply does not cite this RFQ document.");
  }
  if (quotation.rfq_document_no != rfq.document_no) {
    Add(out, "/rfqDocumentNo", "RFQ_DOCUMENT_MISMATCH",
        "The reply cites a different RFQ document number.");
  }
  if (quotation.buyer.name != rfq.buyer.name ||
      quotation.buyer.tax_id != rfq.buyer.tax_id) {
    Add(out, "/buyer", "PARTY_MISMATCH", "The buyer differs from the RFQ.");
  }
  if (quotation.supplier.name != rfq.supplier.name ||
      quotation.supplier.tax_id != rfq.supplier.tax_id) {
    Add(out, "/supplier", "PARTY_MISMATCH",
        "The supplier differs from the RFQ.");
  }

  std::vector<const Node*> rfq_lines = CollectLines(rfq);
  // The first line with a given id wins, since emplace does not overwrite. A later line with the
  // same id could not be answered and would be reported as missing.
  std::unordered_map<std::string_view, size_t> by_id;
  for (size_t i = 0; i < rfq_lines.size(); ++i)
    by_id.emplace(rfq_lines[i]->id, i);
  std::vector<bool> answered(rfq_lines.size(), false);

  const bool inclusive_reply = quotation.price_basis == kTaxInclusive;
  Decimal exclusive_net;
  std::vector<InclusiveLine> inclusive;

  for (size_t i = 0; i < quotation.lines.size(); ++i) {
    const Line& line = quotation.lines[i];
    const std::string path = fmt::format("/lines/{}", i);
    auto it = by_id.find(line.rfq_line_id);
    if (it == by_id.end()) {
      Add(out, path + "/rfqLineId", "UNKNOWN_RFQ_LINE",
          "The reply line does not exist in the RFQ.");
      // Unknown and repeated lines are left out of the sums, and their prices are not checked.
      continue;
    }
    if (answered[it->second]) {
      Add(out, path + "/rfqLineId", "DUPLICATE_RFQ_LINE",
          "The RFQ line is answered more than once.");
      continue;
    }
    // Set before the status is looked at, so a declined line counts as answered.
    answered[it->second] = true;
    const Node& rfq_line = *rfq_lines[it->second];
    // The quantity comes from the RFQ; the reply cannot change it.
    const Decimal q = Num(rfq_line.quantity);

    if (line.status == "QUOTED") {
      // A refused line adds nothing to either sum, so the totals are expected without it.
      if (line.tax_basis == kTaxInclusive && !inclusive_reply) {
        Add(out, path + "/taxBasis", "LINE_TAX_BASIS_MISMATCH",
            "A tax-inclusive line needs a TAX_INCLUSIVE reply.");
      } else if (line.tax_basis == kTaxInclusive) {
        Decimal price = Num(line.original_unit_price);
        if (Num(line.normalized_net_unit_price) !=
            InclusiveNetUnitPrice(price)) {
          Add(out, path + "/normalizedNetUnitPrice",
              "NORMALIZED_PRICE_MISMATCH",
              "The normalized net unit price differs from the tax-inclusive "
              "price divided by "
              "1.05.");
        }
        inclusive.push_back({path, Round0(q * price), Num(line.line_total)});
      } else {
        exclusive_net +=
            CheckPrice(path, q, line.original_unit_price,
                       line.normalized_net_unit_price, line.line_total, out);
      }
    }

    // Checked for quoted and declined lines alike. The result of CheckPrice is dropped because an
    // alternative is no part of the totals.
    if (line.alternative) {
      const Alternative& alt = *line.alternative;
      const std::string alt_path = path + "/alternative";
      if (alt.unit != rfq_line.unit) {
        Add(out, alt_path + "/unit", "ALTERNATIVE_UNIT_MISMATCH",
            "The alternative must use the RFQ line unit.");
      }
      CheckPrice(alt_path, q, alt.original_unit_price,
                 alt.normalized_net_unit_price, alt.line_total, out);
    }
  }

  for (size_t i = 0; i < rfq_lines.size(); ++i) {
    if (!answered[i]) {
      Add(out, "/lines", "MISSING_RFQ_LINE",
          fmt::format("RFQ line {} has no reply.", rfq_lines[i]->id));
    }
  }

  Decimal net, tax;
  if (!inclusive_reply) {
    net = exclusive_net;
    // Tax is rounded once on the sum, not per line: net 30 gives 1.5, so 2.
    tax = Round0(exclusive_net * TaxRate());
  } else {
    Decimal sum_gross, max_gross;
    for (const auto& l : inclusive) {
      sum_gross += l.gross;
      if (l.gross > max_gross) max_gross = l.gross;
    }
    // The exclusive nets are grossed up once, as one sum.
    Decimal gross =
        exclusive_net + Round0(exclusive_net * TaxRate()) + sum_gross;
    // Takes the tax out of a gross amount. With exclusive net 100 and inclusive gross 210, gross
    // is 100 + 5 + 210 = 315, tax 15 and net 300, which leaves 200 to share.
    tax = Round0(Div(gross * Decimal(5), Decimal(105)));
    net = gross - tax;
    Decimal shared = net - exclusive_net;
    std::vector<Decimal> shares;
    Decimal allocated;
    for (const auto& l : inclusive) {
      // Avoids dividing by zero when there are no inclusive lines or all of them are priced at
      // zero.
      Decimal share = sum_gross.IsZero()
                          ? Decimal()
                          : Round0(Div(shared * l.gross, sum_gross));
      allocated += share;
      shares.push_back(share);
    }
    // What rounding leaves over. It can be negative: a shared 19 over two lines of gross 10 gives
    // 10 and 10, remainder -1.
    Decimal remainder = shared - allocated;
    bool carried = false;
    for (size_t i = 0; i < inclusive.size(); ++i) {
      const auto& l = inclusive[i];
      if (l.stated == shares[i]) continue;
      // One line of the largest gross may take the whole remainder; with ties, the reply chooses
      // which. A second line claiming it is an error.
      if (!carried && l.gross == max_gross &&
          l.stated == shares[i] + remainder) {
        carried = true;
        continue;
      }
      Add(out, l.path + "/lineTotal", "LINE_TOTAL_MISMATCH",
          "The line total differs from its share of the recalculated net "
          "total.");
    }
    // Reported on the list as a whole, since no single line is bound to carry the remainder.
    if (!remainder.IsZero() && !carried) {
      Add(out, "/lines", "LINE_TOTAL_MISMATCH",
          "The tax-inclusive line totals do not add up to the recalculated net "
          "total.");
    }
  }

  if (Num(quotation.totals.net_total) != net) {
    Add(out, "/totals/netTotal", "TOTAL_MISMATCH",
        "The net total differs from the recalculated amount.");
  }
  if (Num(quotation.totals.tax_amount) != tax) {
    Add(out, "/totals/taxAmount", "TOTAL_MISMATCH",
        "The tax amount differs from the recalculated amount.");
  }
  if (Num(quotation.totals.gross_total) != net + tax) {
    Add(out, "/totals/grossTotal", "TOTAL_MISMATCH",
        "The gross total differs from the recalculated amount.");
  }

  SortFieldErrors(out);
  return out;
}

}  // namespace exchange
