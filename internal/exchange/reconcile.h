// Reconciliation of a quotation with the RFQ it answers, and the tax
// arithmetic shared with replies built by hand.
#pragma once

#include <string>
#include <vector>

#include "internal/exchange/document.h"
#include "internal/platform/decimal/decimal.h"

namespace exchange {

// The tax rate, 5 %.
const decimal::Decimal& TaxRate();

// x rounded to a whole number / to four places, halves away from zero.
decimal::Decimal Round0(const decimal::Decimal& x);
decimal::Decimal Round4(const decimal::Decimal& x);
// a / b rounded to 16 places, halves away from zero. A result that is then
// rounded again (Round0, Round4) is deliberately rounded twice.
decimal::Decimal Div(const decimal::Decimal& a, const decimal::Decimal& b);

// The tax-exclusive net unit price of a tax-inclusive one:
// round4(div(p, 1.05)).
decimal::Decimal InclusiveNetUnitPrice(const decimal::Decimal& price);

// Every LINE node of the RFQ in pre-order.
std::vector<const Node*> CollectLines(const RFQ& rfq);

// Every disagreement between the reply and the RFQ, ordered by path then code;
// empty when they agree. Decimal texts that cannot be read (the views did not
// pass their schemas) throw core::Error.
std::vector<FieldError> Reconcile(const RFQ& rfq, const Quotation& quotation);

}  // namespace exchange
