// This product's identity. Each program's main calls Configure() before
// anything else.
#pragma once

#include "platform/product/product.h"

namespace rfqproduct {

inline const product::Identity kIdentity{
    .code = "RFQ",
    .slug = "rfq",
    .install_name = "RFQ",
    .internal_name = "Orvaling RFQ",
    .public_origin_port = 18093,
    .database_port = 15433,
};

// Hands kIdentity to product::Configure.
void Configure();

}  // namespace rfqproduct
