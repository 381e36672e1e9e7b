/*
 * Holds what the RFQ routes share, namely the error table, the result and download writers and the
 * upload reader, and registers the buyer-profile, package and attachment routes. A handler parses
 * its input from the call, calls the store and returns a reply; anything thrown on the way is
 * matched against the table. Code that writes to a response directly uses WriteResult and
 * WriteError, which go through the same table, so both styles give the same answers.
 */
#include "internal/rfq/routes.h"

#include "internal/platform/core/actor.h"
#include "internal/platform/core/text.h"
#include "internal/platform/httpjson/attachment.h"
#include "internal/platform/httpserver/multipart.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/sniff.h"

namespace rfq {
namespace {

using httpjson::Call;
using httpjson::Reply;
using httpserver::Request;
using httpserver::Response;
using Match = json::ObjectReader::Match;

// Falls back to an empty supplier and an empty field list when the error has the right kind but is
// not itself a DocumentError, so the details keep one shape.
void DocumentDetails(json::Writer& out, const core::Error& err) {
  const auto* d = dynamic_cast<const DocumentError*>(&err);
  out.BeginObject().Key("supplier").String(d ? d->Supplier() : std::string()).Key("fields");
  exchange::WriteFieldErrors(out, d ? d->Fields() : std::vector<exchange::FieldError>());
  out.EndObject();
}

// Unlike the document details, these are the bare field list with no object around it.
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

const httpjson::AreaSpec& AreaSpec() {
  // Built on the first call and then shared, so the returned reference stays valid for the rest of
  // the program.
  static const httpjson::AreaSpec spec{"/api/v1/rfq/", kErrorTable,
                                       httpjson::ErrorStyle::kEnvelope, "rfq"};
  return spec;
}

std::optional<ErrorAnswer> MapError(const core::Error& err) {
  return httpjson::FindErrorCode(err, kErrorTable);
}

void WriteError(Response& w, const std::exception& err) {
  httpjson::WriteAreaError(w, err, kErrorTable, httpjson::ErrorStyle::kEnvelope, "rfq");
}

void WriteResult(Response& w, int status, const std::function<void(json::Writer&)>& op) {
  try {
    // The try covers both building and sending, so an op that throws after writing part of its
    // value still ends in a plain error answer.
    Reply::Data(status, [&op](json::Writer& out) { op(out); }).Send(w);
  } catch (const std::exception& e) {
    WriteError(w, e);
  }
}

std::string EscapePathSegment(std::string_view name) {
  return core::PercentEncode(name, "-_.~$&+:=@");
}

void WriteDownload(Response& w, std::string_view media_type, std::string_view file_name,
                   std::string_view content) {
  httpjson::WriteAttachment(w, media_type, file_name, content, httpjson::FileName::kExtended);
}

// Streams the form through callbacks that share two flags: on_part decides whether the coming part
// is the file, the confirmation value or neither, on_data appends only to the chosen one, and
// on_part_end clears the choice. Memory therefore follows the file's size, not the form's.
Upload ReadUpload(Request& r, bool cap_is_too_large) {
  // Enough of "senderConfirmed" to tell "true" from anything else.
  constexpr size_t kValueKept = 16;
  Upload up;
  bool has_file = false, into_file = false, into_value = false;
  httpserver::PartVisitor v;
  v.on_part = [&](const httpserver::FormPart& p) {
    // A second part named "file" finds has_file set, and a plain value of that name fails IsFile,
    // so neither can touch the content.
    into_file = !has_file && p.name == "file" && p.IsFile();
    into_value = !into_file && !up.sender_confirmed && p.name == "senderConfirmed" &&
                 !p.IsFile();
    if (into_file) {
      has_file = true;
      up.file_name = p.FileName();
    }
    // An engaged but empty value marks the part as seen: an empty senderConfirmed counts as sent,
    // and a later one is ignored.
    if (into_value) up.sender_confirmed.emplace();
  };
  v.on_data = [&](std::string_view chunk) {
    if (into_file) up.content.append(chunk);
    if (into_value) {
      // Appends only the room left: with 10 bytes held, a chunk of 20 adds 6, and at 16 nothing
      // more. The min keeps the unsigned subtraction from wrapping.
      up.sender_confirmed->append(
          chunk.substr(0, kValueKept - std::min(kValueKept, up.sender_confirmed->size())));
    }
  };
  v.on_part_end = [&] { into_file = into_value = false; };
  try {
    httpserver::ReadMultipart(r, kMaxUploadBytes, v);
    // Thrown inside the try so that it becomes a bad request by the same path as a read failure.
    if (!has_file) throw core::Error(httpjson::ErrBadRequest, "form: no file part");
  } catch (const core::Error& e) {
    if (cap_is_too_large && e.Is(httpserver::ErrBodyTooLarge)) throw core::Error(ErrTooLarge);
    throw httpjson::Call::BadRequest(e);
  }
  return up;
}

std::optional<Upload> ReadUpload(Response& w, Request& r, bool cap_is_too_large) {
  try {
    return ReadUpload(r, cap_is_too_large);
  } catch (const core::Error& e) {
    WriteError(w, e);
    return std::nullopt;
  }
}

void Register(httpserver::Router& router, Store& store) {
  Store* s = &store;
  httpjson::Area area(router, AreaSpec());

  area.Get("buyer-profile", [s](Call& c) {
    return Reply::Data(200, s->BuyerProfileWithSource(c.Context()));
  });
  area.Put("buyer-profile", [s](Call& c) {
    Party p = c.Value(ReadParty);
    s->SaveBuyerProfile(c.Context(), p);
    return Reply::Null();
  });
  area.Get("packages", [s](Call& c) { return Reply::Data(200, s->ListPackages(c.Context())); });
  area.Post("packages", [s](Call& c) {
    PackageInput in = c.Value(ReadPackageInput);
    // A call without an acting user's id creates the package under a default Uuid.
    core::Uuid creator = core::ActorID(c.Context()).value_or(core::Uuid());
    core::Uuid id = s->CreatePackage(c.Context(), in, creator);
    return Reply::Data(201, [id](json::Writer& out) {
      out.BeginObject().Key("id").String(id.String()).EndObject();
    });
  });
  area.Get("packages/{packageId}", [s](Call& c) {
    return Reply::Data(200, s->GetPackage(c.Context(), c.Id("packageId")));
  });
  area.Put("packages/{packageId}", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    int64_t revision = 0;
    PackageInput in;
    // A missing "revision" becomes 0 and a missing "package" a default input; neither fails here,
    // and the store gets them as they are.
    c.Object({"revision", "package"}, [&](const json::ObjectReader& o) {
      revision = o.Int("revision").value_or(0);
      if (const json::Value* p = o.Find("package")) in = ReadPackageInput(*p);
    }, Match::kCaseInsensitive);
    s->SavePackage(c.Context(), id, revision, in);
    return Reply::Null();
  });
  area.Delete("packages/{packageId}", [s](Call& c) {
    s->DeletePackage(c.Context(), c.Id("packageId"));
    return Reply::Null();
  });
  area.Get("packages/{packageId}/planning", [s](Call& c) {
    return Reply::Data(200, s->PackagePlanning(c.Context(), c.Id("packageId")));
  });
  area.Post("packages/{packageId}/attachments", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    // True makes a body over the cap answer 413, the same code the store's own size limit gives.
    Upload up = ReadUpload(c.Req(), true);
    return Reply::Data(201, s->AddAttachment(c.Context(), id, up.file_name,
                                             SniffMediaType(up.content), up.content));
  });
  area.Get("packages/{packageId}/attachments/{attachmentId}", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    core::Uuid attachment = c.Id("attachmentId");
    // The content is fetched while an error can still be answered; the callback then shares
    // ownership of it.
    auto f = std::make_shared<AttachmentFile>(s->AttachmentContent(c.Context(), id, attachment));
    // Never the stored type: the browser must not render it.
    return Reply::Raw([f](Response& w) {
      WriteDownload(w, "application/octet-stream", f->attachment.name, f->content);
    });
  });
  area.Delete("packages/{packageId}/attachments/{attachmentId}", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    core::Uuid attachment = c.Id("attachmentId");
    s->DeleteAttachment(c.Context(), id, attachment);
    return Reply::Null();
  });
}

}  // namespace rfq
