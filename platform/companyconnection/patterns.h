// Validation patterns shared by the company connection: binding, pairing
// client and connector secret all judge these values the same way.
#pragma once

#include <string_view>

namespace companyconnection {

// One lower-case DNS label under the company domain.
bool MatchesCompanyHostname(std::string_view s);
// Matches the pattern and is not one of the maker's own hosts.
bool ValidCompanyHostname(std::string_view s);
bool ValidPairingID(std::string_view s);
bool ValidDeviceSecret(std::string_view s);
bool ValidUserCode(std::string_view s);
bool ValidTaxID(std::string_view s);
bool ValidInstallationCredential(std::string_view s);

}  // namespace companyconnection
