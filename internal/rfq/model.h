// Records of the RFQ package store and the buyer profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/uuid.h"

namespace rfq {

inline constexpr std::string_view kNodeGroup = "GROUP";
inline constexpr std::string_view kNodeLine = "LINE";

// An invited supplier, or the buyer.
struct Party {
  std::string name;
  std::string tax_id;
  std::string contact_name;
  std::string phone;
  std::string email;

  bool operator==(const Party&) const = default;
};

struct Node {
  core::Uuid id;
  std::string node_type;  // "GROUP" or "LINE"
  std::string item_no;
  std::string name;
  std::string specification;
  std::string unit;
  std::optional<std::string> quantity;  // decimal text
  std::string item_kind;
  std::string note;
  std::string pcces_code;
  std::string pcces_resource_code;
  std::vector<Node> children;
};

struct PackageInput {
  std::string title;
  std::string project_name;
  std::string site_address;
  std::string requested_delivery;
  std::optional<core::Time> reply_due_at;
  std::optional<int64_t> requested_valid_days;
  std::string payment_terms;
  std::string delivery_terms;
  std::string note;
  std::vector<Node> nodes;  // top level
  std::vector<Party> suppliers;
};

struct Attachment {
  core::Uuid id;
  std::string name;
  std::string media_type;
  int64_t size = 0;
  std::string sha256;
  core::Time created_at;
};

struct AttachmentFile {
  Attachment attachment;
  std::string content;
};

struct Package {
  core::Uuid id;
  int64_t revision = 0;
  // Not part of the answer: what suppliers see changed this often.
  int64_t content_revision = 0;
  PackageInput input;
  std::vector<Attachment> attachments;
  core::Time created_at;
  core::Time updated_at;
};

struct PackageSummary {
  core::Uuid id;
  std::string title;
  core::Time updated_at;
};

// One demand source of a package line.
struct SourcePlan {
  core::Uuid node_id;
  core::Uuid source_sheet_id;
  int64_t source_sheet_revision = 0;
  core::Uuid source_line_id;
  int64_t source_line_revision = 0;
  std::string level;
  std::string name;
  std::string specification;
  std::string unit;
  std::string confirmed_quantity;
  std::string requested_here;
  std::string planned_elsewhere;
  std::string remaining;
  std::vector<int64_t> other_revisions;
  bool work_item_overlap = false;
};

// The buyer profile as the route shows it.
struct BuyerProfileView {
  Party party;
  bool name_from_company = false;
  bool tax_id_from_company = false;
};

}  // namespace rfq
