// E-mail addresses: one RFC 5322 address in the forms mail clients accept
// ("a@b", "Name <a@b>", "a@b (Name)", a group holding one address), with the
// RFC 5322 grammar (atoms, quoted strings, domain literals). Display names are not
// decoded; only the bare address is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace members {

// Longest text the parser looks at; anything longer is refused.
inline constexpr std::size_t kMaxAddressText = 4096;

// The bare address (local part "@" domain) of exactly one address, or
// nothing when the text is not one address.
std::optional<std::string> ParseAddress(std::string_view text);

// The login broker account as an e-mail: the text itself when it is exactly
// one bare address shorter than 255 bytes, else the empty text.
std::string EmailFromAccount(std::string_view account);

}  // namespace members
