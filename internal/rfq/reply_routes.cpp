#include "internal/rfq/reply_routes.h"

#include "internal/platform/httpjson/area.h"
#include "internal/platform/httpserver/multipart.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/routes.h"
#include "internal/rfq/sniff.h"

namespace rfq {
namespace {

using httpjson::Call;
using httpjson::Reply;

// The multipart form of an upload, the body capped at kMaxUploadBytes; every
// failure, the cap and a missing "file" part included, is a bad request.
httpserver::Form ReadUploadForm(Call& c) {
  httpserver::Form form;
  try {
    form = httpserver::ReadForm(c.Req(), kMaxUploadBytes);
  } catch (const core::Error& e) {
    throw core::Error::Wrap(httpjson::ErrBadRequest, "upload", e);
  }
  if (form.File("file") == nullptr) {
    throw core::Error(httpjson::ErrBadRequest, "upload: no file part");
  }
  return form;
}

// The form field, else the query parameter, of that name.
std::string FormOrQuery(const httpserver::Form& form, Call& c, std::string_view name) {
  if (auto it = form.values.find(name); it != form.values.end() && !it->second.empty()) {
    return it->second.front();
  }
  return c.Query(name);
}

}  // namespace

void RegisterReplies(httpserver::Router& router, Store& store) {
  Store* s = &store;
  httpjson::Area area(router, {"/api/v1/rfq/", ErrorTable(), httpjson::ErrorStyle::kEnvelope,
                               "rfq"});

  area.Get("packages/{packageId}/replies", [s](Call& c) {
    return Reply::Data(200, s->Replies(c.Context(), c.Id("packageId")));
  });

  area.Post("replies/import", [s](Call& c) {
    httpserver::Form form = ReadUploadForm(c);
    // Only an explicit "true" makes the acting user the sender's confirmer.
    std::string actor = c.Actor();
    std::string confirmer = FormOrQuery(form, c, "senderConfirmed") == "true" ? actor : "";
    return Reply::Data(201, s->ImportReplyFile(c.Context(), form.File("file")->content,
                                               confirmer, actor));
  });

  area.Post("issued/{documentId}/manual-replies", [s](Call& c) {
    core::Uuid id = c.Id("documentId");
    json::Value body = c.Json();
    ManualReplyInput in;
    try {
      in = ReadManualReplyInput(body);
    } catch (const core::Error& e) {
      throw core::Error::Wrap(httpjson::ErrBadRequest, "body", e);
    }
    return Reply::Data(201, s->RecordManualReply(c.Context(), c.Actor(), id, in));
  });

  area.Get("issued/{documentId}/evidence", [s](Call& c) {
    return Reply::Data(200, s->ReplyEvidence(c.Context(), c.Id("documentId")));
  });

  area.Post("issued/{documentId}/evidence", [s](Call& c) {
    core::Uuid id = c.Id("documentId");
    httpserver::Form form = ReadUploadForm(c);
    const httpserver::FormFile* f = form.File("file");
    return Reply::Data(201, s->AddReplyEvidence(c.Context(), id, f->part.FileName(),
                                                SniffMediaType(f->content), f->content,
                                                c.Actor()));
  });

  area.Get("issued/{documentId}/evidence/{evidenceId}", [s](Call& c) {
    core::Uuid id = c.Id("documentId");
    core::Uuid evidence = c.Id("evidenceId");
    auto f = std::make_shared<EvidenceFile>(s->ReplyEvidenceContent(c.Context(), id, evidence));
    return Reply::Raw([f](httpserver::Response& w) {
      WriteDownload(w, f->evidence.media_type, f->evidence.name, f->content);
    });
  });
}

}  // namespace rfq
