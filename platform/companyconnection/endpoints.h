// Where the maker's cloud services are: the activation endpoint setting turns
// into the connector origin (pairing, activation, login broker, transfers)
// and the gateway base address, and only the built-in endpoint or the
// build's approved test origin are accepted.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace companyconnection {

inline const core::ErrorKind ErrInvalidActivationEndpoint{"invalid activation endpoint"};

inline constexpr std::string_view kActivationPath = "/api/connector/activate";

// The build's approved test origin when it is usable, else the empty text.
std::string ApprovedTestOrigin();
// The rules of ApprovedTestOrigin over any candidate value.
std::string UsableTestOrigin(std::string_view value);

// Empty or the built-in endpoint: the built-in connector origin; the approved
// test origin followed by the activation path: that origin. Anything else
// throws ErrInvalidActivationEndpoint.
std::string OrvalingConnectorOrigin(std::string_view setting);
// Empty or the built-in endpoint: the web-site origin; else the connector
// origin of the setting.
std::string OrvalingBaseURL(std::string_view setting);

// The same rules with the approved test origin given (already judged usable
// or empty).
std::string OrvalingConnectorOrigin(std::string_view setting,
                                    std::string_view approved_test_origin);
std::string OrvalingBaseURL(std::string_view setting,
                            std::string_view approved_test_origin);

}  // namespace companyconnection
