// Build-time values of the company connection, the same everywhere the
// server and the backup tool use them. Company hostnames lie under the
// maker's company domain, as do the maker's own web-site and connector hosts,
// which no company may take.
#pragma once

#include <string_view>

namespace companyconnection {

inline constexpr std::string_view kCompanyDomain = "orvaling.cloud";
inline constexpr std::string_view kWebSiteHost = "www.orvaling.cloud";
inline constexpr std::string_view kConnectorHost = "connect.orvaling.cloud";

// Fixed four-character prefixes of the secrets the cloud hands out.
inline constexpr std::string_view kDeviceSecretPrefix = "ovd_";
inline constexpr std::string_view kInstallationCredentialPrefix = "ovi_";
inline constexpr std::string_view kGatewayCredentialPrefix = "ovg_";

}  // namespace companyconnection
