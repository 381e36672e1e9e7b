// The company binding: the one row of `company_binding` that ties this
// installation to a company organisation, and the first company
// administrator that binding enters.
#pragma once

#include <string>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"

namespace companyconnection {

inline const core::ErrorKind ErrCompanyBindingMismatch{"company binding mismatch"};
inline const core::ErrorKind ErrCompanyBindingNotFound{"company binding not found"};
inline const core::ErrorKind ErrCompanyBindingInvalid{"company binding is invalid"};

inline constexpr std::string_view kStageCompanyPending = "COMPANY_PENDING";
inline constexpr std::string_view kStageActive = "ACTIVE";

struct CompanyBinding {
  std::string InstallationID;  // canonical lower-case UUID text
  core::Uuid OrganizationID;
  std::string OrganizationName;
  std::string Hostname;
  std::string Stage;
  std::string TaxID;  // empty or 8 digits
};

struct Administrator {
  std::string Subject;
  std::string Account;
  std::string DisplayName;
};

// What a completed pairing brings.
struct Activation {
  std::string InstallationID;
  std::string Product;
  core::Uuid OrganizationID;
  std::string OrganizationName;
  std::string Hostname;
  std::string TunnelToken;             // not stored here
  std::string TaxID;
  std::string InstallationCredential;  // not stored here
  companyconnection::Administrator Administrator;
};

// The subject begins with "orvalen:" and is 9 to 208 bytes with no white
// space at either end; account and display name at most 200 bytes each, the
// display name not blank.
bool ValidAdministrator(const Administrator& a);

// Rules for an activation (the product code is the running product's) and
// for a stored binding.
bool ValidActivationBinding(const Activation& a, std::string_view product_code);
bool ValidPersistedCompanyBinding(const CompanyBinding& b);

// Read side, as the gateway, the public router and the RFQ store see it.
class BindingLoader {
 public:
  virtual ~BindingLoader() = default;
  // ErrCompanyBindingNotFound without a row, ErrCompanyBindingInvalid for a
  // row that breaks the rules; database errors as they come.
  virtual CompanyBinding Load(const core::Context& ctx) = 0;
};

// What the company connector needs: the read side and the binding of a
// completed pairing.
class BindingStore : public BindingLoader {
 public:
  // ErrCompanyBindingMismatch for an activation that breaks the rules or
  // names another installation or organisation than the stored binding.
  virtual void Bind(const core::Context& ctx, const Activation& activation) = 0;
};

class PostgresBindingStore final : public BindingStore {
 public:
  // `product_code` is the running product's code (product::Current().code).
  PostgresBindingStore(database::Pool& pool, const core::Clock& clock,
                       std::string product_code)
      : pool_(pool), clock_(clock), product_code_(std::move(product_code)) {}

  // Stores the activation as the active binding and makes sure the
  // organisation has an active company administrator, in one transaction.
  void Bind(const core::Context& ctx, const Activation& activation) override;
  CompanyBinding Load(const core::Context& ctx) override;

 private:
  database::Pool& pool_;
  const core::Clock& clock_;
  std::string product_code_;
};

}  // namespace companyconnection
