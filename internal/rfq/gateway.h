// Issued RFQs through the B2B document gateway: the gateway view of one
// issued document, sending it to the supplier's installation, and the routes
// that serve both together with the gateway's status and the recipient
// lookup. The gateway client stays behind the narrow Gateway interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "internal/platform/httpserver/router.h"
#include "platform/b2bgateway/client.h"
#include "platform/members/store.h"

namespace rfq {

inline const core::ErrorKind ErrGatewayForbidden{
    "only the package creator or an administrator may send it through the "
    "Gateway"};
inline const core::ErrorKind ErrGatewayRecipientChanged{
    "the supplier's Gateway installation changed; confirm it again"};

// What the routes need of the gateway client.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::string DeliveryState(const core::Context& ctx,
                                    std::string_view document_id) = 0;
  virtual b2bgateway::Recipient FindByTaxID(const core::Context& ctx,
                                            std::string_view tax_id,
                                            std::string_view product) = 0;
  virtual b2bgateway::Delivery Send(
      const core::Context& ctx, std::string_view document_type,
      std::string_view document_id, std::string_view document,
      std::string_view recipient_installation_id) = 0;
  virtual b2bgateway::Status Status(const core::Context& ctx) = 0;
};

// The gateway view of one issued document.
struct GatewayIssued {
  std::string supplier_tax_id;
  std::optional<b2bgateway::Recipient> recipient;
  std::optional<core::Time> sent_at;
  std::optional<std::string> sent_by;
  std::string state;  // empty until sent
};

void Write(json::Writer& w, const GatewayIssued& g);

class GatewayStore {
 public:
  GatewayStore(database::Pool& pool, const core::Clock& clock)
      : pool_(pool), clock_(clock) {}

  // Once sent, the gateway's delivery state; before, the supplier's
  // installation found by tax id (none when the directory has none).
  // ErrNotFound for an unknown document; gateway failures as they come.
  GatewayIssued GatewayStatus(const core::Context& ctx, Gateway& gateway,
                              const core::Uuid& document_id);
  // Sends the issued bytes to the confirmed installation and records the
  // first sending. ErrNotFound, ErrGatewayForbidden (neither creator nor
  // administrator), ErrGatewayRecipientChanged (the directory or an earlier
  // sending names another installation), gateway failures as they come.
  b2bgateway::Delivery SendIssued(const core::Context& ctx, Gateway& gateway,
                                  const core::Uuid& document_id,
                                  std::string_view recipient_installation_id,
                                  const members::CurrentUser& user);

 private:
  database::Pool& pool_;
  const core::Clock& clock_;
};

// The supplier's installation for the tax id, none on a directory 404.
std::optional<b2bgateway::Recipient> FindRecipient(const core::Context& ctx,
                                                   Gateway& gateway,
                                                   std::string_view tax_id);

// "GET /api/v1/b2b-gateway", "GET /api/v1/b2b-gateway/recipients/{taxId}",
// "GET /api/v1/rfq/issued/{documentId}/gateway" and its POST, for signed-in
// company members while the company is active.
void RegisterGateway(httpserver::Router& router, GatewayStore& store,
                     members::CurrentUserReader& users, Gateway& gateway);

}  // namespace rfq
