// Preconstruction store: projects, demand sheets, revisioned lines, sheet
// revisions, hand-over of lines to the RFQ side, coverage and dispositions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "internal/precon/model.h"
#include "internal/transfer/transfer.h"

namespace precon {

// Outcome of a delivery: the transfer as stored afterwards and, when the
// receiver failed, its error (the transfer keeps the failure code).
struct Delivery {
  TransferResult result;
  std::optional<core::Error> receiver_error;
};

// The statement of the project list, which the session check of a
// signed-in request may read ahead.
const database::OrderedQuery& ProjectList();

class Store {
 public:
  Store(database::Pool& pool, const core::Clock& clock)
      : pool_(pool), clock_(clock) {}

  Project CreateProject(const core::Context& ctx, std::string_view name);
  std::vector<Project> ListProjects(const core::Context& ctx);
  SheetSummary CreateSheet(const core::Context& ctx, const core::Uuid& project_id,
                           std::string_view title);
  std::vector<SheetSummary> ListSheets(const core::Context& ctx,
                                       const core::Uuid& project_id);
  Sheet GetSheet(const core::Context& ctx, const core::Uuid& sheet_id);

  core::Uuid AddLine(const core::Context& ctx, const core::Uuid& sheet_id,
                     const LineInput& in);
  void UpdateLine(const core::Context& ctx, const core::Uuid& line_id,
                  const LineInput& in);
  void ConfirmLine(const core::Context& ctx, std::string_view actor,
                   const core::Uuid& line_id);
  void RemoveLine(const core::Context& ctx, const core::Uuid& line_id);

  int32_t CreateSheetRevision(const core::Context& ctx, std::string_view actor,
                              const core::Uuid& sheet_id);
  std::vector<SnapshotLine> SheetRevisionLines(const core::Context& ctx,
                                               const core::Uuid& sheet_id,
                                               int64_t revision);

  // Stores the transfer document of the selected lines, then delivers it.
  // Input and database failures throw; a receiver failure is returned.
  Delivery InitiateTransfer(const core::Context& ctx, const core::Uuid& sheet_id,
                            int64_t revision,
                            const std::vector<Selection>& selections,
                            std::string_view actor, transfer::Receiver& receiver);
  // Delivers the stored bytes of a transfer again, unchanged.
  Delivery RetryTransfer(const core::Context& ctx, const core::Uuid& transfer_id,
                         transfer::Receiver& receiver);
  std::vector<TransferResult> ListTransfers(const core::Context& ctx,
                                            const core::Uuid& sheet_id);

  Coverage SheetCoverage(const core::Context& ctx, const core::Uuid& sheet_id,
                         transfer::PlanReader& plans);
  void SetDisposition(const core::Context& ctx, const core::Uuid& line_id,
                      std::string_view disposition, std::string_view reason,
                      std::string_view actor);
  void ClearDisposition(const core::Context& ctx, const core::Uuid& line_id);

 private:
  core::Time Now() const;
  Delivery Deliver(const core::Context& ctx, const std::string& content,
                   const core::Uuid& transfer_id, transfer::Receiver& receiver);
  TransferResult ReadTransfer(const core::Context& ctx, const core::Uuid& id);

  database::Pool& pool_;
  const core::Clock& clock_;
};

// Steps shared with the other operations that add lines to a sheet (from
// documents, measurement decisions and resources); all run inside the
// caller's transaction.

// Adds a line at the end of the sheet with its first draft revision. Takes the
// sheet's row lock that serialises additions, so positions are never handed
// out twice. Throws ErrNotFound for an unknown sheet.
core::Uuid InsertLine(database::Tx& tx, const core::Uuid& sheet_id,
                      const LineInput& in, const LineSource& source,
                      core::Time now);

struct CurrentRevision {
  int32_t revision = 0;
  std::string status;
};
// Locks the live line's row and reads its highest revision; ErrNotFound when
// there is no live line with this id.
CurrentRevision LockCurrentRevision(database::Tx& tx, const core::Uuid& line_id);

}  // namespace precon
