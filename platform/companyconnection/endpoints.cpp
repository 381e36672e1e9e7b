/*
 * Turns the endpoint setting into origins by exact text comparison, with no normalising on the
 * way. The one-argument overloads fetch the build's test origin, which UsableTestOrigin reduces to
 * a bare https origin or to empty, and hand it to the two-argument ones. Those differ just in the
 * built-in case; for other settings the base address comes from the connector lookup, refusals
 * included.
 */
#include "platform/companyconnection/endpoints.h"

#include <algorithm>

#include "internal/platform/httpclient/url.h"
#include "platform/companyconnection/buildvalues.h"

namespace companyconnection {

std::string UsableTestOrigin(std::string_view value) {
  httpclient::URL u;
  try {
    u = httpclient::ParseURL(value);
  } catch (const core::Error&) {
    return {};
  }
  std::string host = u.Hostname();
  std::string port = u.Port();
  bool lower = std::none_of(u.host.begin(), u.host.end(),
                            [](char c) { return c >= 'A' && c <= 'Z'; });
  if (u.scheme != "https" || host.empty() || u.has_user || !u.opaque.empty() ||
      u.scheme + "://" + u.host != value || (!port.empty() && port != "443") ||
      u.host.ends_with(':') || !lower || host == kWebSiteHost ||
      host == kConnectorHost) {
    return {};
  }
  return std::string(value);
}

std::string ApprovedTestOrigin() { return UsableTestOrigin(kApprovedTestOrigin); }

std::string OrvalingConnectorOrigin(std::string_view setting,
                                    std::string_view approved_test_origin) {
  if (setting.empty() || setting == kActivationEndpoint) {
    return std::string(kConnectorOrigin);
  }
  // With no test origin, the bare activation path must not pass as an empty origin plus path. The
  // prefix match also keeps substr within range.
  if (!approved_test_origin.empty() && setting.size() > kActivationPath.size() &&
      setting.starts_with(approved_test_origin) &&
      setting.substr(approved_test_origin.size()) == kActivationPath) {
    return std::string(approved_test_origin);
  }
  throw core::Error(ErrInvalidActivationEndpoint);
}

std::string OrvalingBaseURL(std::string_view setting,
                            std::string_view approved_test_origin) {
  if (setting.empty() || setting == kActivationEndpoint) {
    return std::string(kWebSiteOrigin);
  }
  return OrvalingConnectorOrigin(setting, approved_test_origin);
}

std::string OrvalingConnectorOrigin(std::string_view setting) {
  return OrvalingConnectorOrigin(setting, ApprovedTestOrigin());
}

std::string OrvalingBaseURL(std::string_view setting) {
  return OrvalingBaseURL(setting, ApprovedTestOrigin());
}

}  // namespace companyconnection
