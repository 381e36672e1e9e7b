#include "internal/rfq/routes.h"

#include "internal/platform/core/actor.h"
#include "internal/platform/core/log.h"
#include "internal/platform/httpserver/multipart.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/sniff.h"

namespace rfq {
namespace {

using httpserver::Request;
using httpserver::Response;
using Match = json::ObjectReader::Match;

void Null(json::Writer& out) { out.Null(); }

// Decodes the body through `read`; wrong types and unknown members answer
// 400 "INVALID_REQUEST".
template <class F>
bool DecodeBody(Response& w, Request& r, F&& read) {
  return httpjson::Decode(w, r, [&](const json::Value& v) { read(v); });
}

}  // namespace

namespace {

void DocumentDetails(json::Writer& out, const core::Error& err) {
  const auto* d = dynamic_cast<const DocumentError*>(&err);
  out.BeginObject().Key("supplier").String(d ? d->Supplier() : std::string()).Key("fields");
  exchange::WriteFieldErrors(out, d ? d->Fields() : std::vector<exchange::FieldError>());
  out.EndObject();
}

void ReplyDetails(json::Writer& out, const core::Error& err) {
  const auto* rr = dynamic_cast<const ReplyRejected*>(&err);
  exchange::WriteFieldErrors(out, rr ? rr->Fields() : std::vector<exchange::FieldError>());
}

// Order matters: the first matching row answers.
const httpjson::ErrorCode kErrorTable[] = {
    {&ErrDocumentInvalid, 422, "DOCUMENT_INVALID", DocumentDetails},
    {&ErrReplyRejected, 422, "REPLY_REJECTED", ReplyDetails},
    {&ErrReplyConflict, 409, "REPLY_CONFLICT"},
    {&ErrHasIssuedDocuments, 409, "PACKAGE_HAS_ISSUED_DOCUMENTS"},
    {&ErrNotFound, 404, "NOT_FOUND"},
    {&ErrInvalidInput, 422, "VALIDATION_ERROR"},
    {&ErrStaleRevision, 409, "STALE_REVISION"},
    {&ErrMergeMismatch, 422, "MERGE_MISMATCH"},
    {&transfer::ErrInvalid, 422, "INVALID_TRANSFER"},
    {&transfer::ErrConflict, 409, "TRANSFER_CONFLICT"},
    {&ErrNotPccesBudget, 422, "PCCES_BUDGET_INVALID"},
    {&ErrNotPccesDictionary, 422, "PCCES_DICTIONARY_INVALID"},
    {&ErrTooLarge, 413, "ATTACHMENT_TOO_LARGE"},
    {&ErrSubcontractPackage, 409, "SUBCONTRACT_ISSUE_ONLY"},
    {&ErrAwarded, 409, "PACKAGE_AWARDED"},
    {&ErrClosed, 409, "SUBCONTRACT_CLOSED"},
};

}  // namespace

std::span<const httpjson::ErrorCode> ErrorTable() { return kErrorTable; }

std::optional<ErrorAnswer> MapError(const core::Error& err) {
  return httpjson::FindErrorCode(err, kErrorTable);
}

void WriteError(Response& w, const std::exception& err) {
  if (const auto* d = dynamic_cast<const DocumentError*>(&err)) {
    httpjson::WriteErrorDetails(w, 422, "DOCUMENT_INVALID", [d](json::Writer& out) {
      out.BeginObject().Key("supplier").String(d->Supplier()).Key("fields");
      exchange::WriteFieldErrors(out, d->Fields());
      out.EndObject();
    });
    return;
  }
  if (const auto* rr = dynamic_cast<const ReplyRejected*>(&err)) {
    httpjson::WriteErrorDetails(w, 422, "REPLY_REJECTED", [rr](json::Writer& out) {
      exchange::WriteFieldErrors(out, rr->Fields());
    });
    return;
  }
  if (const auto* e = dynamic_cast<const core::Error*>(&err)) {
    if (auto a = MapError(*e)) {
      httpjson::WriteError(w, a->status, a->code);
      return;
    }
  }
  core::Logf("rfq: {}", err.what());
  httpjson::WriteError(w, 500, "INTERNAL_ERROR");
}

void WriteResult(Response& w, int status, const std::function<void(json::Writer&)>& op) {
  // The value is produced before anything is sent, so a failure half-way
  // still answers as an error.
  std::string body;
  json::Writer out(body);
  try {
    op(out);
  } catch (const std::exception& e) {
    WriteError(w, e);
    return;
  }
  if (body.empty()) out.Null();
  httpjson::WriteData(w, status, [&](json::Writer& o) { o.Raw(body); });
}

std::string EscapePathSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) !=
                    std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

void WriteDownload(Response& w, std::string_view media_type, std::string_view file_name,
                   std::string_view content) {
  w.Header().Set("Content-Type", std::string(media_type));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Disposition",
                 "attachment; filename*=UTF-8''" + EscapePathSegment(file_name));
  w.WriteHeader(200);
  w.Write(content);
}

std::optional<Upload> ReadUpload(Response& w, Request& r, bool cap_is_too_large) {
  try {
    httpserver::Form form = httpserver::ReadForm(r, kMaxUploadBytes);
    const httpserver::FormFile* f = form.File("file");
    if (f == nullptr) {
      httpjson::WriteError(w, 400, "INVALID_REQUEST");
      return std::nullopt;
    }
    return Upload{f->part.FileName(), f->content};
  } catch (const core::Error& e) {
    if (cap_is_too_large && e.Is(httpserver::ErrBodyTooLarge)) {
      WriteError(w, core::Error(ErrTooLarge));
    } else {
      httpjson::WriteError(w, 400, "INVALID_REQUEST");
    }
    return std::nullopt;
  }
}

void Register(httpserver::Router& router, Store& store) {
  Store* s = &store;

  router.Handle(Route("GET", "buyer-profile"), [s](Response& w, Request& r) {
    WriteResult(w, 200, [&](json::Writer& out) {
      Write(out, s->BuyerProfileWithSource(r.Context()));
    });
  });

  router.Handle(Route("PUT", "buyer-profile"), [s](Response& w, Request& r) {
    Party p;
    if (!DecodeBody(w, r, [&](const json::Value& v) { p = ReadParty(v); })) return;
    WriteResult(w, 200, [&](json::Writer& out) {
      s->SaveBuyerProfile(r.Context(), p);
      Null(out);
    });
  });

  router.Handle(Route("GET", "packages"), [s](Response& w, Request& r) {
    WriteResult(w, 200, [&](json::Writer& out) { Write(out, s->ListPackages(r.Context())); });
  });

  router.Handle(Route("POST", "packages"), [s](Response& w, Request& r) {
    PackageInput in;
    if (!DecodeBody(w, r, [&](const json::Value& v) { in = ReadPackageInput(v); })) return;
    WriteResult(w, 201, [&](json::Writer& out) {
      core::Uuid creator = core::ActorID(r.Context()).value_or(core::Uuid());
      core::Uuid id = s->CreatePackage(r.Context(), in, creator);
      out.BeginObject().Key("id").String(id.String()).EndObject();
    });
  });

  router.Handle(Route("GET", "packages/{packageId}"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "packageId");
    if (!id) return;
    WriteResult(w, 200, [&](json::Writer& out) { Write(out, s->GetPackage(r.Context(), *id)); });
  });

  router.Handle(Route("PUT", "packages/{packageId}"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "packageId");
    if (!id) return;
    int64_t revision = 0;
    PackageInput in;
    if (!DecodeBody(w, r, [&](const json::Value& v) {
          static const json::Value kEmpty = json::Value::MakeObject();
          json::ObjectReader o(v.IsNull() ? kEmpty : v, {"revision", "package"},
                               Match::kCaseInsensitive);
          revision = o.Int("revision").value_or(0);
          if (const json::Value* p = o.Find("package")) in = ReadPackageInput(*p);
        })) {
      return;
    }
    WriteResult(w, 200, [&](json::Writer& out) {
      s->SavePackage(r.Context(), *id, revision, in);
      Null(out);
    });
  });

  router.Handle(Route("DELETE", "packages/{packageId}"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "packageId");
    if (!id) return;
    WriteResult(w, 200, [&](json::Writer& out) {
      s->DeletePackage(r.Context(), *id);
      Null(out);
    });
  });

  router.Handle(Route("GET", "packages/{packageId}/planning"), [s](Response& w, Request& r) {
    auto id = httpjson::PathID(w, r, "packageId");
    if (!id) return;
    WriteResult(w, 200,
                [&](json::Writer& out) { Write(out, s->PackagePlanning(r.Context(), *id)); });
  });

  router.Handle(Route("POST", "packages/{packageId}/attachments"), [s](Response& w,
                                                                     Request& r) {
    auto id = httpjson::PathID(w, r, "packageId");
    if (!id) return;
    auto upload = ReadUpload(w, r, true);
    if (!upload) return;
    WriteResult(w, 201, [&](json::Writer& out) {
      Write(out, s->AddAttachment(r.Context(), *id, upload->file_name,
                                  SniffMediaType(upload->content), upload->content));
    });
  });

  router.Handle(Route("GET", "packages/{packageId}/attachments/{attachmentId}"),
                [s](Response& w, Request& r) {
                  auto id = httpjson::PathID(w, r, "packageId");
                  if (!id) return;
                  auto attachment = httpjson::PathID(w, r, "attachmentId");
                  if (!attachment) return;
                  AttachmentFile f;
                  try {
                    f = s->AttachmentContent(r.Context(), *id, *attachment);
                  } catch (const std::exception& e) {
                    WriteError(w, e);
                    return;
                  }
                  // Never the stored type: the browser must not render it.
                  WriteDownload(w, "application/octet-stream", f.attachment.name, f.content);
                });

  router.Handle(Route("DELETE", "packages/{packageId}/attachments/{attachmentId}"),
                [s](Response& w, Request& r) {
                  auto id = httpjson::PathID(w, r, "packageId");
                  if (!id) return;
                  auto attachment = httpjson::PathID(w, r, "attachmentId");
                  if (!attachment) return;
                  WriteResult(w, 200, [&](json::Writer& out) {
                    s->DeleteAttachment(r.Context(), *id, *attachment);
                    Null(out);
                  });
                });
}

}  // namespace rfq
