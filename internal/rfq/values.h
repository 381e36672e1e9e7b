// Fixed value sets of the RFQ area: contact kinds and channels, the two
// quantity patterns and the line item kinds. Membership is exact.
#pragma once

#include <array>
#include <string_view>

namespace rfq {

inline constexpr std::array<std::string_view, 8> kContactKinds = {
    "SENT",          "RECEIVED",      "FOLLOW_UP",      "INFO_REQUESTED",
    "INFO_PROVIDED", "DECLINED",      "REPLY_RECEIVED", "NOTE"};
inline constexpr std::array<std::string_view, 5> kContactChannels = {
    "PHONE", "EMAIL", "LINE", "PAPER", "OTHER"};
inline constexpr std::array<std::string_view, 6> kItemKinds = {
    "", "SHIPMENT", "LABOR", "MATERIAL_AND_LABOR", "EQUIPMENT", "OTHER"};

bool IsContactKind(std::string_view s);
bool IsContactChannel(std::string_view s);
bool IsItemKind(std::string_view s);

// "^(0|[1-9][0-9]*)(\.[0-9]+)?$": confirmed quantities of received transfers.
bool MatchesSourceQuantity(std::string_view s);
// "^(0|[1-9][0-9]*)(\.[0-9]{1,6})?$": requested quantities of received
// transfers and package line quantities.
bool MatchesQuantity(std::string_view s);

}  // namespace rfq
