/*
 * Passes this product's constant identity on to the product module.
 */
#include "internal/rfqproduct/rfqproduct.h"

namespace rfqproduct {

void Configure() { product::Configure(kIdentity); }

}  // namespace rfqproduct
