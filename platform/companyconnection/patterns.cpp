/*
 * Judges connector values with RE2 patterns that must cover the whole string, so valid text inside
 * a longer value does not pass. The exported functions share one lazily built set of patterns, and
 * the check for a usable company hostname also excludes two fixed hosts.
 */
#include "platform/companyconnection/patterns.h"

#include <re2/re2.h>

#include <string>

#include "platform/companyconnection/buildvalues.h"

namespace companyconnection {
namespace {

struct Patterns {
  // The label has 1 to 63 characters: a single one, or a first and a last with up to 61 between,
  // so a hyphen can stand at neither end. QuoteMeta keeps the domain's dots literal.
  RE2 company_hostname{"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\." +
                       RE2::QuoteMeta(std::string(kCompanyDomain))};
  RE2 pairing_id{"[A-Za-z0-9_-]{1,100}"};
  RE2 device_secret{RE2::QuoteMeta(std::string(kDeviceSecretPrefix)) +
                    "[A-Za-z0-9_-]{43}"};
  RE2 user_code{"[A-Z0-9]{8}"};
  RE2 tax_id{"[0-9]{8}"};
  RE2 installation_credential{
      RE2::QuoteMeta(std::string(kInstallationCredentialPrefix)) +
      "[A-Za-z0-9_-]{43}"};
};

// Compiled once, on first use.
const Patterns& P() {
  // C++ makes this initialization thread-safe, so concurrent first calls need no lock.
  static const Patterns p;
  return p;
}

bool Full(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace

bool MatchesCompanyHostname(std::string_view s) {
  return Full(s, P().company_hostname);
}
bool ValidCompanyHostname(std::string_view s) {
  return MatchesCompanyHostname(s) && s != kWebSiteHost && s != kConnectorHost;
}
bool ValidPairingID(std::string_view s) { return Full(s, P().pairing_id); }
bool ValidDeviceSecret(std::string_view s) { return Full(s, P().device_secret); }
bool ValidUserCode(std::string_view s) { return Full(s, P().user_code); }
bool ValidTaxID(std::string_view s) { return Full(s, P().tax_id); }
bool ValidInstallationCredential(std::string_view s) {
  return Full(s, P().installation_credential);
}

}  // namespace companyconnection
