/*
 * Binds the reply and evidence endpoints to the store. Each handler takes ids, a body or an upload
 * from the call, passes them to one store method and wraps what comes back in a reply. Handlers
 * report failure by throwing, and the area picks the answer from the RFQ error table shared with
 * the other routes.
 */
#include "internal/rfq/reply_routes.h"

#include "internal/platform/httpjson/area.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/routes.h"
#include "internal/rfq/sniff.h"

namespace rfq {
namespace {

using httpjson::Call;
using httpjson::Reply;

}  // namespace

void RegisterReplies(httpserver::Router& router, Store& store) {
  Store* s = &store;
  httpjson::Area area(router, {"/api/v1/rfq/", ErrorTable(), httpjson::ErrorStyle::kEnvelope,
                               "rfq"});

  area.Get("packages/{packageId}/replies", [s](Call& c) {
    return Reply::Data(200, s->Replies(c.Context(), c.Id("packageId")));
  });

  area.Post("replies/import", [s](Call& c) {
    // Every form failure, the cap and a missing "file" part included, is a
    // bad request.
    Upload up = ReadUpload(c.Req(), false);
    // Only an explicit "true", in the form or else in the query, makes the
    // acting user the sender's confirmer.
    std::string actor = c.Actor();
    // The form value wins whenever it was sent: a form "false" beside a query "true" leaves the
    // confirmer empty.
    std::string confirmed = up.sender_confirmed.value_or(c.Query("senderConfirmed"));
    std::string confirmer = confirmed == "true" ? actor : "";
    return Reply::Data(201, s->ImportReplyFile(c.Context(), up.content, confirmer, actor));
  });

  area.Post("issued/{documentId}/manual-replies", [s](Call& c) {
    core::Uuid id = c.Id("documentId");
    json::Value body = c.Json();
    ManualReplyInput in;
    try {
      in = ReadManualReplyInput(body);
    } catch (const core::Error& e) {
      // Only the conversion sits in the try, so an error from the store call below keeps its own
      // kind.
      throw core::Error::Wrap(httpjson::ErrBadRequest, "body", e);
    }
    return Reply::Data(201, s->RecordManualReply(c.Context(), c.Actor(), id, in));
  });

  area.Get("issued/{documentId}/evidence", [s](Call& c) {
    return Reply::Data(200, s->ReplyEvidence(c.Context(), c.Id("documentId")));
  });

  area.Post("issued/{documentId}/evidence", [s](Call& c) {
    core::Uuid id = c.Id("documentId");
    Upload up = ReadUpload(c.Req(), false);
    return Reply::Data(201, s->AddReplyEvidence(c.Context(), id, up.file_name,
                                                SniffMediaType(up.content), up.content,
                                                c.Actor()));
  });

  area.Get("issued/{documentId}/evidence/{evidenceId}", [s](Call& c) {
    core::Uuid id = c.Id("documentId");
    core::Uuid evidence = c.Id("evidenceId");
    // Loaded before the reply is built, so a failure can still answer as an error; the shared
    // pointer keeps the bytes alive until the callback writes them.
    auto f = std::make_shared<EvidenceFile>(s->ReplyEvidenceContent(c.Context(), id, evidence));
    return Reply::Raw([f](httpserver::Response& w) {
      WriteDownload(w, f->evidence.media_type, f->evidence.name, f->content);
    });
  });
}

}  // namespace rfq
