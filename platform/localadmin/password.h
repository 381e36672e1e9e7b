// Password rules and the Argon2id hash text stored for the local
// administrator's password.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace localadmin {

inline const core::ErrorKind ErrInvalidPassword{
    "password must contain 8 to 64 Unicode code points"};
inline const core::ErrorKind ErrInvalidPasswordHash{
    "stored password hash is invalid"};

// Every hash text this system writes begins with this prefix.
inline constexpr std::string_view kPasswordHashPrefix =
    "$argon2id$v=19$m=65536,t=3,p=4$";

// Valid UTF-8 of 8 to 64 code points; nothing else is required.
bool ValidPassword(std::string_view password);

// A fresh salt and the fixed Argon2id parameters. Throws ErrInvalidPassword,
// or the random source's error.
std::string HashPassword(std::string_view password);

// True when the password obeys the rules and derives the stored key with the
// stored salt. Throws ErrInvalidPasswordHash when the stored text does not
// parse; a password that breaks the rules is simply no match.
bool VerifyPassword(std::string_view password, std::string_view stored_hash);

struct ParsedPasswordHash {
  std::string salt;  // 16 bytes
  std::string key;   // 32 bytes
};

// Accepts only texts made with this system's own parameters. Throws
// ErrInvalidPasswordHash.
ParsedPasswordHash ParsePasswordHash(std::string_view text);

// Derives the 32-byte key with the fixed parameters; exposed so that a test
// can pin them against an independently computed value.
std::string DeriveKey(std::string_view password, std::string_view salt);

}  // namespace localadmin
