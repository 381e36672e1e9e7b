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

namespace companyconnection {

// The maker's services. The activation endpoint is the connector origin with
// the activation path; the web-site origin is also the B2B gateway's base.
inline constexpr std::string_view kActivationEndpoint =
    "https://connect.orvaling.cloud/api/connector/activate";
inline constexpr std::string_view kConnectorOrigin = "https://connect.orvaling.cloud";
inline constexpr std::string_view kWebSiteOrigin = "https://www.orvaling.cloud";

// The one origin besides the maker's that an activation endpoint setting may
// name. Empty in the product build; a test build sets it at configure time
// (-DBH_APPROVED_TEST_ORIGIN=https://host).
#ifndef BH_APPROVED_TEST_ORIGIN
#define BH_APPROVED_TEST_ORIGIN ""
#endif
inline constexpr std::string_view kApprovedTestOrigin = BH_APPROVED_TEST_ORIGIN;

}  // namespace companyconnection
