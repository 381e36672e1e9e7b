// The one-time sample data of a fresh installation: a project with imported
// sample sources, a demand sheet, a hand-over, and a subcontract package
// issued to four sample suppliers with their contact history and two manual
// replies. Drives only the stores' public operations.
#pragma once

#include <functional>
#include <utility>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "internal/precon/reader.h"
#include "internal/precon/sources.h"
#include "internal/precon/store.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/replies.h"
#include "internal/rfq/store.h"
#include "internal/subcontract/store.h"

namespace demo {

// A read-only file tree.
class Files {
 public:
  virtual ~Files() = default;
  // The file's bytes by its slash-separated relative path; throws core::Error
  // when it cannot be read.
  virtual std::string ReadFile(std::string_view path) = 0;
};

// Files under a folder of the machine. Paths leaving the folder are refused.
class DirFiles final : public Files {
 public:
  explicit DirFiles(std::string root) : root_(std::move(root)) {}
  std::string ReadFile(std::string_view path) override;

 private:
  std::string root_;
};

// The document import of preconstruction (kind "LIST", "DOCX" or "SPEC").
using DocumentImport = std::function<precon::SourceVersion(
    const core::Context& ctx, const precon::SourceReader& reader, const core::Uuid& project_id,
    std::string_view kind, std::string_view file_name, std::string_view content,
    std::string_view provider, std::string_view revision_label, std::string_view actor)>;

// The stores the installer drives; all must outlive it.
struct Stores {
  database::Pool& pool;
  precon::Store& precon;
  precon::Sources& sources;
  DocumentImport import_document;
  rfq::Store& rfq;
  rfq::IssuedStore& issued;
  subcontract::Store& subcontracts;
};

class Installer {
 public:
  // `clock` gives "now" for deadlines, contact times and today's follow-up.
  Installer(Stores stores, precon::SourceReader reader, Files& files,
            const core::Clock& clock = core::SystemClock::Instance())
      : s_(std::move(stores)), reader_(std::move(reader)), files_(files), clock_(clock) {}

  // Installs the sample; the first failing step ends it with its error and
  // whatever was done before stays. Reader scripts run only when the reader
  // is available.
  void Install(const core::Context& ctx);

  // The second half: the draft package made a tendered subcontract. A
  // temporary buyer profile saved here is removed on every way out.
  void Subcontract(const core::Context& ctx, const core::Uuid& package_id);

 private:
  Stores s_;
  precon::SourceReader reader_;
  Files& files_;
  const core::Clock& clock_;
};

// The sample manual reply to an issued document (its display form): every
// line quoted at `unit_price`, tax-exclusive, valid one calendar month after
// `received_at` in the machine's local time zone.
rfq::ManualReplyInput DemoManualReply(std::string_view issued_json, std::string_view unit_price,
                                      const core::ZonedTime& received_at);

}  // namespace demo
