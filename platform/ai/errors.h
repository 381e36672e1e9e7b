// Error kinds shared by the model client, the adapters, the configured
// runtime and the provider settings. Callers test kinds, never texts; one
// error may carry two kinds (a time-out is ErrModelUnavailable and
// ErrProviderTimeout at once).
#pragma once

#include <string_view>

#include "internal/platform/core/error.h"

namespace ai {

// No usable answer arrived (configuration, transport, status).
inline const core::ErrorKind ErrModelUnavailable{
    "local AI model is unavailable"};
// An answer arrived but failed a check.
inline const core::ErrorKind ErrModelOutput{
    "local AI model returned invalid output"};
inline const core::ErrorKind ErrProviderAuthentication{
    "AI provider authentication failed"};
inline const core::ErrorKind ErrProviderQuota{"AI provider quota exceeded"};
inline const core::ErrorKind ErrProviderRejected{
    "AI provider rejected the request"};
inline const core::ErrorKind ErrProviderTimeout{
    "AI provider request timed out"};
inline const core::ErrorKind ErrAINotConfigured{
    "AI provider is not configured"};
inline const core::ErrorKind ErrOmniRouteProtocol{
    "OmniRoute protocol evidence is invalid"};
inline const core::ErrorKind ErrAGYToolsUnrestricted{
    "AGY response agent exposes unrestricted tools"};
inline const core::ErrorKind ErrUnsupportedProviderAdapter{
    "unsupported provider adapter"};
inline const core::ErrorKind ErrUnsupportedAuthenticationMode{
    "unsupported authentication mode"};
inline const core::ErrorKind ErrProviderConfigurationChanged{
    "provider configuration changed"};
inline const core::ErrorKind errProviderAPIKeyRequestInvalid{
    "provider API key request invalid"};
inline const core::ErrorKind ErrProviderSecretUnavailable{
    "AI provider secret unavailable"};
inline const core::ErrorKind ErrUsageAttribution{
    "AI usage attribution is required"};

// "<kind text>: detail", of that kind.
core::Error KindError(const core::ErrorKind& kind, std::string_view detail);
// "<first text>: <second text>", of both kinds.
core::Error KindError(const core::ErrorKind& first,
                      const core::ErrorKind& second);

}  // namespace ai
