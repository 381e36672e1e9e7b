/*
 * Serves the diagnostics routes on top of a Repository. A request enters through the wrapper made
 * by Route, then a route function takes the acting user, the job id and the body, in that order,
 * before it calls the repository. Failures travel as thrown core::Error values, and kErrors turns
 * their kind into a status and a code. Answers are closures that own their data through shared
 * pointers, so they can be written after the route function has returned.
 */
#include "platform/pcces/diagnostics/handler.h"

#include <array>
#include <memory>
#include <optional>

#include "internal/platform/core/actor.h"
#include "internal/platform/httpjson/area.h"
#include "internal/platform/httpserver/multipart.h"
#include "platform/pcces/diagnostics/job_json.h"

namespace pcces::diagnostics {
namespace {

using httpjson::Call;
using httpjson::Reply;

inline const core::ErrorKind ErrUnauthenticated{"no signed-in user"};

const httpjson::ErrorCode kErrors[] = {
    {&ErrUnauthenticated, 401, "UNAUTHENTICATED"},
    {&ErrInvalid, 422, "VALIDATION_ERROR"},
    {&core::ErrNotFound, 404, "NOT_FOUND"},
    {&core::ErrConflict, 409, "REVISION_CONFLICT"},
};

// Caps the raw bytes while the form is read. 200 characters of four UTF-8 bytes each make 800, so
// a version of 200 characters fits in any script; 201 one-byte characters also pass here and are
// refused later.
constexpr std::size_t kMaxVersionBytes = 800;

// Throws instead of returning an empty id. Each route calls it first, so a request without a user
// gets 401 before its job id or body is looked at.
core::Uuid Owner(const Call& c) {
  std::optional<core::Uuid> id = core::ActorID(c.Context());
  if (!id) throw core::Error(ErrUnauthenticated);
  return *id;
}

// Any usual UUID form; anything else names no job.
core::Uuid JobId(const Call& c) {
  try {
    return core::Uuid::Parse(c.Path("jobId"));
  } catch (const core::Error&) {
    // A malformed id gets the same 404 as an unknown job, not a 422.
    throw core::Error(core::ErrNotFound, "diagnostic job not found");
  }
}

// Moves the job into shared storage held by the closure, since the local job is gone by the time
// the reply is written.
Reply JobReply(int status, Job job) {
  auto held = std::make_shared<const Job>(std::move(job));
  return Reply::Data(status, [held](json::Writer& w) { WriteJob(w, *held); });
}

struct Upload {
  struct Part {
    // Set when the part's header arrives, so a repeated part is noticed even if the first one was
    // empty. A part that never arrives keeps empty content and goes on to Analyze that way.
    bool seen = false;
    std::string content;
    std::string name;
  };
  Part file, dictionary, version;
};

// Reads the upload form: exactly the parts "file", "dictionary" and
// "dictionaryVersion", none twice, each within its cap. Every failure is
// ErrInvalid.
Upload ReadUpload(Call& c) {
  Upload up;
  // Shared by the two callbacks: on_part picks the target and its cap together, and on_data
  // appends to that target, so on_part has to run before the data of its part.
  Upload::Part* current = nullptr;
  std::size_t cap = 0;
  httpserver::PartVisitor visitor;
  visitor.on_part = [&](const httpserver::FormPart& part) {
    if (part.name == "file") {
      current = &up.file;
      cap = MaxFileBytes;
    } else if (part.name == "dictionary") {
      current = &up.dictionary;
      cap = MaxFileBytes;
    } else if (part.name == "dictionaryVersion") {
      current = &up.version;
      cap = kMaxVersionBytes;
    } else {
      throw core::Error(ErrInvalid, "upload: unexpected form field");
    }
    if (current->seen) throw core::Error(ErrInvalid, "upload: form field sent twice");
    current->seen = true;
    current->name = DisplayName(part.raw_filename);
  };
  visitor.on_data = [&](std::string_view chunk) {
    // Content never grows past cap, so the unsigned subtraction cannot wrap. With a cap of 800 and
    // 790 bytes held, a chunk of 10 fits and one of 11 is refused before it is appended.
    if (chunk.size() > cap - current->content.size()) {
      throw core::Error(ErrInvalid, "upload: form field too large");
    }
    current->content.append(chunk);
  };
  try {
    httpserver::ReadMultipart(c.Req(), kMaxUploadBytes, visitor);
  } catch (const core::Error& e) {
    // The callbacks' own refusals pass unchanged; other core errors from reading the form become
    // ErrInvalid, so a broken body answers 422.
    if (e.Is(ErrInvalid)) throw;
    throw core::Error::Wrap(ErrInvalid, "upload", e);
  }
  return up;
}

// Analysis comes before the repository call, so an upload that Analyze refuses stores nothing.
// Names and time are set before storing, which keeps the answer equal to a later read.
Job Create(Call& c, Repository& repo, const core::Clock& clock, const core::Uuid& owner) {
  Upload up = ReadUpload(c);
  // The report is stored as JSONB, which cannot hold U+0000.
  if (up.version.content.find('\0') != std::string::npos) {
    throw core::Error(ErrInvalid, "dictionary version holds U+0000");
  }
  Job job = Analyze(up.file.content, up.dictionary.content, up.version.content);
  job.SourceName = up.file.name;
  job.DictionaryName = up.dictionary.name;
  // The column keeps microseconds: the list then shows the time the job
  // itself shows.
  job.CreatedAt = std::chrono::floor<std::chrono::microseconds>(clock.Now());
  repo.Create(c.Context(), owner, job, up.file.content, up.dictionary.content);
  return job;
}

DecisionInput ReadDecisionBody(Call& c) {
  bool json_type = false;
  try {
    // Compares the type without its parameters, so "application/json; charset=utf-8" passes. A
    // header that fails to parse leaves json_type false and ends in the same 422.
    json_type =
        httpserver::ParseMediaType(c.Req().Header().Get("Content-Type")).type == "application/json";
  } catch (const core::Error&) {
  }
  if (!json_type) throw core::Error(ErrInvalid, "decision list: not JSON");
  json::Value v;
  try {
    std::string body = c.Req().ReadAll(kMaxDecisionBytes);
    json::ParseOptions options;
    options.detect_duplicates = false;  // the last member wins
    options.allow_nul = false;          // stored as JSONB, which cannot hold it
    v = json::Parse(body, options);
  } catch (const core::Error& e) {
    throw core::Error::Wrap(ErrInvalid, "decision list", e);
  }
  // Outside the try block, so errors from here keep their own kind.
  return ReadDecisionInput(v);
}

// Every answer the routes write is marked "Cache-Control: no-store". HEAD
// reaches the GET routes but is not served: 405 without a body.
httpserver::Handler Route(const httpjson::Area& area, httpjson::RouteFn fn) {
  return [h = area.Wrap(std::move(fn))](httpserver::Response& w, httpserver::Request& r) {
    // A HEAD without a user goes on to the route function, where Owner refuses it with 401.
    if (r.Method() == "HEAD" && core::ActorID(r.Context())) {
      w.WriteHeader(405);
      return;
    }
    // Set before the inner handler runs, because that one sends the header; error answers carry it
    // too.
    w.Header().Set("Cache-Control", "no-store");
    h(w, r);
  };
}

}  // namespace

// The closures capture pointers to the repository and the clock, not this, so they do not depend
// on the Handler object staying alive.
void Handler::Register(httpserver::Router& router) const {
  Repository* repo = &repo_;
  const core::Clock* clock = &clock_;
  httpjson::Area area(router, {"/api/v1/pcces-diagnostics", kErrors,
                               httpjson::ErrorStyle::kCodeOnly, "pcces diagnostics"});

  area.Raw("POST", "", Route(area, [repo, clock](Call& c) {
             core::Uuid owner = Owner(c);
             return JobReply(201, Create(c, *repo, *clock, owner));
           }));

  area.Raw("GET", "", Route(area, [repo](Call& c) {
             auto list = std::make_shared<std::vector<Summary>>(repo->List(c.Context(), Owner(c)));
             return Reply::Data(200, [list](json::Writer& w) {
               w.BeginArray();
               for (const auto& s : *list) WriteSummary(w, s);
               w.EndArray();
             });
           }));

  area.Raw("GET", "/{jobId}", Route(area, [repo](Call& c) {
             // A statement of its own, because C++ leaves the order of argument evaluation open
             // and the user check must precede the id check.
             core::Uuid owner = Owner(c);
             return JobReply(200, repo->Read(c.Context(), owner, JobId(c)));
           }));

  area.Raw("PUT", "/{jobId}/decisions", Route(area, [repo](Call& c) {
             core::Uuid owner = Owner(c);
             core::Uuid id = JobId(c);
             DecisionInput input = ReadDecisionBody(c);
             return JobReply(200, repo->Update(c.Context(), owner, id, input));
           }));

  area.Raw("GET", "/{jobId}/report", Route(area, [repo](Call& c) {
             core::Uuid owner = Owner(c);
             core::Uuid id = JobId(c);
             Job job = repo->Read(c.Context(), owner, id);
             // Produced before the status goes out, so a failure still answers 500.
             auto body = std::make_shared<std::string>(JobJSON(job));
             return Reply::Raw([body, id](httpserver::Response& w) {
               // Uses the parsed id, so the file name has the plain form even if the path held
               // braces or capitals.
               w.Header().Set("Content-Disposition",
                              "attachment; filename=pcces-diagnostic-" + id.String() + ".json");
               httpjson::WriteData(w, 200, [&](json::Writer& out) { out.Raw(*body); });
             });
           }));

  area.Raw("GET", "/{jobId}/corrections", Route(area, [repo](Call& c) {
             core::Uuid owner = Owner(c);
             Job job = repo->Read(c.Context(), owner, JobId(c));
             // Built before the reply exists, so a decision that allows no plan still answers with
             // an error status.
             auto plan = std::make_shared<CorrectionPlan>(BuildCorrectionPlan(job));
             return Reply::Data(200, [plan](json::Writer& w) { WriteCorrectionPlan(w, *plan); });
           }));
}

}  // namespace pcces::diagnostics
