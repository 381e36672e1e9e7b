// The product identity: one process-wide record naming this product among
// the maker's products. Each program sets it first thing at start; every
// component that derives a product-specific name reads a copy.
#pragma once

#include <string>
#include <string_view>

namespace product {

struct Identity {
  std::string code;
  std::string slug;
  std::string install_name;
  std::string internal_name;
  int public_origin_port = 0;
  int database_port = 0;  // checked where the database address is built
};

// Stores a copy. An identity with an empty text or a public origin port
// outside 1..65535 is a build defect: the program stops with
// "product: incomplete identity".
void Configure(const Identity& identity);

// A copy of the configured identity; stops the program with
// "product: Configure was not called" when nothing was configured.
Identity Current();

// "__Host-" + slug + "_" + name.
std::string SecureCookie(std::string_view name);
// slug + "_" + name.
std::string LocalCookie(std::string_view name);
// "127.0.0.1:" + public origin port.
std::string PublicOriginAddress();
// "orvaling-" + slug + "-" + kind + "/v1".
std::string ReleaseFormat(std::string_view kind);

}  // namespace product
