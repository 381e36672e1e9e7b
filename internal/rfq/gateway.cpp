/*
 * Serves the routes that show whether an issued RFQ can go, or has gone, through the B2B gateway,
 * and that send it. A request first passes the company_user check, then a handler calls the
 * gateway directly or through GatewayStore, which joins the stored document with the gateway's
 * answers. GatewayStep surrounds the store calls and the recipient lookup and sorts failures into
 * the kinds that kErrors maps to status and code. The sending is recorded on the issued document's
 * row, and GatewayStatus reads it from there.
 */
#include "internal/rfq/gateway.h"

#include "internal/platform/core/actor.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/httpjson/area.h"
#include "internal/rfq/errors.h"

namespace rfq {
namespace {

inline const core::ErrorKind ErrGatewayUnauthenticated{"not signed in"};
inline const core::ErrorKind ErrCompanyModeRequired{
    "gateway routes need an active company member"};
// Its row in the table has status 0 and an empty code, because GatewayStep supplies both with each
// AnswerError.
inline const core::ErrorKind ErrGatewayAnswer{
    "b2b gateway refused the request"};
inline const core::ErrorKind ErrGatewayUnavailable{"b2b gateway unavailable"};

// The gateway's own refusals reach the client; every other failure reads as
// the gateway being unavailable.
const httpjson::ErrorCode kErrors[] = {
    {&ErrGatewayUnauthenticated, 401, "UNAUTHENTICATED"},
    {&ErrCompanyModeRequired, 403, "B2B_GATEWAY_COMPANY_MODE_REQUIRED"},
    {&core::ErrInvalidInput, 422, "VALIDATION_ERROR"},
    {&core::ErrNotFound, 404, "NOT_FOUND"},
    {&ErrGatewayForbidden, 403, "B2B_SEND_FORBIDDEN"},
    {&ErrGatewayRecipientChanged, 409, "B2B_RECIPIENT_CHANGED"},
    {&b2bgateway::ErrNotEnabled, 409, "B2B_GATEWAY_NOT_ENABLED"},
    {&b2bgateway::ErrCompanyNotActive, 409,
     "B2B_GATEWAY_COMPANY_MODE_REQUIRED"},
    {&b2bgateway::ErrPeerKeyChanged, 409, "B2B_PEER_KEY_CHANGED"},
    {&b2bgateway::ErrPeerNotUsable, 409, "B2B_RECIPIENT_NOT_ENABLED"},
    {&b2bgateway::ErrDocumentConflict, 409, "B2B_DOCUMENT_CONFLICT"},
    {&ErrGatewayAnswer, 0, ""},
    {&ErrGatewayUnavailable, 503, "B2B_GATEWAY_UNAVAILABLE"},
};

// Runs a gateway step and sorts its failure for the table above.
template <class F>
auto GatewayStep(F&& fn) {
  try {
    return fn();
  } catch (const core::Error& e) {
    for (const core::ErrorKind* k :
         {&core::ErrNotFound, &ErrGatewayForbidden, &ErrGatewayRecipientChanged,
          &b2bgateway::ErrNotEnabled, &b2bgateway::ErrCompanyNotActive,
          &b2bgateway::ErrPeerKeyChanged, &b2bgateway::ErrPeerNotUsable,
          &b2bgateway::ErrDocumentConflict}) {
      // Rethrows the exception itself, so its row in the table applies. A kind that has a row but
      // is missing from this list would come out as a gateway answer or as 503.
      if (e.Is(*k)) throw;
    }
    if (const b2bgateway::APIError* api = b2bgateway::AsAPIError(e);
        api && !api->Code().empty() && api->Status() >= 400 &&
        api->Status() <= 499) {
      // The prefix is taken off before it is put on again, so "B2B_X" and "X" both reach the
      // client as "B2B_X".
      std::string_view code = api->Code();
      if (code.starts_with("B2B_")) code.remove_prefix(4);
      // A 401 from the gateway concerns the gateway's own sign-in, while 401 on these routes means
      // the user is not signed in, so it becomes 409. For example, 401 with code "X" answers 409
      // "B2B_X", and 422 stays 422.
      throw httpjson::AnswerError(ErrGatewayAnswer,
                                  api->Status() == 401 ? 409 : api->Status(),
                                  "B2B_" + std::string(code), e.Text());
    }
    throw core::Error::Wrap(ErrGatewayUnavailable, "b2b gateway", e);
  } catch (const std::exception& e) {
    throw core::Error(ErrGatewayUnavailable,
                      std::string("b2b gateway: ") + e.what());
  }
}

// Copies byte for byte without decoding, so the gateway receives the content exactly as it was
// stored.
std::string BytesText(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace

void Write(json::Writer& w, const GatewayIssued& g) {
  w.BeginObject();
  w.Key("supplierTaxId").String(g.supplier_tax_id);
  w.Key("recipient");
  if (g.recipient) {
    b2bgateway::Write(w, *g.recipient);
  } else {
    w.Null();
  }
  w.Key("sentAt");
  if (g.sent_at) {
    w.String(core::FormatRFC3339Nano(*g.sent_at));
  } else {
    w.Null();
  }
  w.Key("sentBy").OptString(g.sent_by);
  w.Key("state").String(g.state);
  w.EndObject();
}

// Being absent from the directory is a normal result here, so a 404 gives an empty optional; other
// failures go on to the caller.
std::optional<b2bgateway::Recipient> FindRecipient(const core::Context& ctx,
                                                   Gateway& gateway,
                                                   std::string_view tax_id) {
  try {
    return gateway.FindByTaxID(ctx, tax_id, b2bgateway::kProductQuotation);
  } catch (const core::Error& e) {
    if (const b2bgateway::APIError* api = b2bgateway::AsAPIError(e);
        api && api->Status() == 404) {
      return std::nullopt;
    }
    throw;
  }
}

GatewayIssued GatewayStore::GatewayStatus(const core::Context& ctx,
                                          Gateway& gateway,
                                          const core::Uuid& document_id) {
  // The row is fetched and WithConn finished before the gateway is asked, so a slow gateway is not
  // waited for inside the database call.
  auto row = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow(
        "SELECT supplier_tax_id, gateway_sent_at, gateway_sent_by FROM "
        "rfq.issued_documents "
        "WHERE document_id = $1::uuid",
        document_id);
  });
  // Passes through GatewayStep unchanged and answers 404, as ErrNotFound is among the kinds it
  // rethrows.
  if (!row) throw core::Error(core::ErrNotFound);
  GatewayIssued g;
  g.supplier_tax_id = row->Text(0);
  g.sent_at = row->OptTime(1);
  g.sent_by = row->OptText(2);
  // A document already sent gets its delivery state, an unsent one with a tax id gets the
  // directory's recipient. At most one of the two is filled here, and an unsent document without a
  // tax id gets neither.
  if (g.sent_at) {
    g.state = gateway.DeliveryState(ctx, document_id.String());
  } else if (!g.supplier_tax_id.empty()) {
    // A supplier without a tax id cannot be in the directory.
    g.recipient = FindRecipient(ctx, gateway, g.supplier_tax_id);
  }
  return g;
}

// The order matters: permission comes before any gateway call, the recipient is confirmed before
// sending, and the row is updated only after Send returns. A throw from Send thus leaves the
// document recorded as before.
b2bgateway::Delivery GatewayStore::SendIssued(
    const core::Context& ctx, Gateway& gateway, const core::Uuid& document_id,
    std::string_view recipient_installation_id,
    const members::CurrentUser& user) {
  auto row = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow(
        "SELECT d.content, d.supplier_tax_id, p.created_by_user_id, "
        "d.gateway_recipient_installation_id FROM rfq.issued_documents AS d "
        "JOIN rfq.packages AS p ON p.id = d.package_id WHERE d.document_id = "
        "$1::uuid",
        document_id);
  });
  if (!row) throw core::Error(core::ErrNotFound);
  const std::string content = BytesText(row->Bytes(0));
  const std::string tax_id = row->Text(1);
  const std::optional<core::Uuid> creator = row->OptUuid(2);
  const std::optional<std::string> sent_to = row->OptText(3);
  // Admins may send any document, others only those whose package they created. If no creator is
  // stored, only an admin can send.
  if (!user.IsAdmin && (!creator || *creator != user.ID)) {
    throw core::Error(ErrGatewayForbidden);
  }
  // Asks the directory again instead of relying on what the client saw earlier. Unlike
  // FindRecipient, it lets a 404 through as an error, since there is nobody to send to.
  b2bgateway::Recipient found =
      gateway.FindByTaxID(ctx, tax_id, b2bgateway::kProductQuotation);
  // Two checks on the current directory entry: it must be the installation the client confirmed,
  // and, if the document was sent before, the same one as then. Sending again to that installation
  // is allowed.
  if (found.InstallationID != recipient_installation_id ||
      (sent_to && *sent_to != found.InstallationID)) {
    throw core::Error(ErrGatewayRecipientChanged);
  }
  b2bgateway::Delivery delivery =
      gateway.Send(ctx, b2benvelope::kDocumentTypeRFQ, document_id.String(),
                   content, found.InstallationID);
  // The first sending's recipient, sender and time stay.
  pool_.WithConn(ctx, [&](database::Conn& c) {
    // If one user sends and another sends again later, coalesce keeps the first name and time,
    // while the delivery returned to the caller is the one from the present call.
    c.Exec(
        "UPDATE rfq.issued_documents SET "
        "gateway_recipient_organization_id = "
        "coalesce(gateway_recipient_organization_id, $2), "
        "gateway_recipient_installation_id = "
        "coalesce(gateway_recipient_installation_id, $3), "
        "gateway_sent_by = coalesce(gateway_sent_by, $4), "
        "gateway_sent_at = coalesce(gateway_sent_at, $5) WHERE document_id = "
        "$1::uuid",
        document_id, found.OrganizationID, found.InstallationID,
        user.DisplayName, clock_.Now());
  });
  return delivery;
}

// The handlers keep references to store, users and gateway, so all three must outlive the router's
// use of them. The company_user lambda is a local and is therefore copied into each handler.
void RegisterGateway(httpserver::Router& router, GatewayStore& store,
                     members::CurrentUserReader& users, Gateway& gateway) {
  httpjson::Area area(router, {"/api/v1/", kErrors,
                               httpjson::ErrorStyle::kEnvelope, "b2b gateway"});
  // Signed-in company members of an active company; never the system
  // administrator.
  auto company_user = [&users](httpjson::Call& c) {
    std::optional<core::Uuid> id = core::ActorID(c.Context());
    if (!id) throw core::Error(ErrGatewayUnauthenticated);
    members::CurrentUser user;
    // A failed lookup of the user counts as not signed in, so the client gets 401 whatever the
    // cause.
    try {
      user = users.CurrentUser(c.Context(), *id);
    } catch (const std::exception&) {
      throw core::Error(ErrGatewayUnauthenticated);
    }
    if (user.IsSystemAdministrator || user.CompanyAccessStage != "ACTIVE") {
      throw core::Error(ErrCompanyModeRequired);
    }
    return user;
  };

  area.Get("b2b-gateway", [&gateway, company_user](httpjson::Call& c) {
    // Called for its refusal alone; the user it returns is not needed on the reading routes.
    company_user(c);
    b2bgateway::Status s = gateway.Status(c.Context());
    // The writer holds its own copy of the status, so it does not depend on the handler's locals.
    return httpjson::Reply::Data(200, [s](json::Writer& w) {
      w.BeginObject();
      w.Key("stage").String(s.Stage);
      w.Key("stopReason").String(s.StopReason);
      w.Key("taxId").String(s.TaxID);
      w.EndObject();
    });
  });
  area.Get("b2b-gateway/recipients/{taxId}",
           [&gateway, company_user](httpjson::Call& c) {
             company_user(c);
             const std::string tax_id = c.Path("taxId");
             // Stays outside GatewayStep, which does not rethrow ErrInvalidInput; inside, a
             // malformed tax id would answer 503 instead of 422.
             if (!b2bgateway::EightDigits(tax_id))
               throw core::Error(core::ErrInvalidInput);
             auto recipient = GatewayStep(
                 [&] { return FindRecipient(c.Context(), gateway, tax_id); });
             return httpjson::Reply::Data(200, [recipient](json::Writer& w) {
               w.BeginObject().Key("recipient");
               // An unknown tax id still answers 200, with recipient null, so clients need not
               // treat it as an error.
               if (recipient) {
                 b2bgateway::Write(w, *recipient);
               } else {
                 w.Null();
               }
               w.EndObject();
             });
           });
  area.Get("rfq/issued/{documentId}/gateway",
           [&store, &gateway, company_user](httpjson::Call& c) {
             company_user(c);
             // Taken from the path before the step begins, so a bad id is not reported as a
             // gateway failure.
             const core::Uuid id = c.Id("documentId");
             return httpjson::Reply::Data(200, GatewayStep([&] {
                                            return store.GatewayStatus(
                                                c.Context(), gateway, id);
                                          }));
           });
  area.Post("rfq/issued/{documentId}/gateway", [&store, &gateway, company_user](
                                                   httpjson::Call& c) {
    members::CurrentUser user = company_user(c);
    const core::Uuid id = c.Id("documentId");
    std::string recipient;
    c.Object({"recipientInstallationId"}, [&](const json::ObjectReader& o) {
      // A missing member becomes "", which SendIssued then compares with the directory's
      // installation id and refuses as a changed recipient when they differ.
      recipient = o.String("recipientInstallationId").value_or("");
    });
    return httpjson::Reply::Data(200, GatewayStep([&] {
                                   return store.SendIssued(c.Context(), gateway,
                                                           id, recipient, user);
                                 }));
  });
}

}  // namespace rfq
