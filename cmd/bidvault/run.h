// bidvault's entry: reads the operands and settings, picks the command and
// answers the log line of its success.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/bidvault/transfer.h"
#include "cmd/bidvault/vault.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace bidvault {

struct Operations {
  std::function<Created(const core::Context&, const CreateOptions&)> create = Create;
  std::function<Manifest(const std::string&)> verify = Verify;
  std::function<Manifest(const core::Context&, const RestoreOptions&)> restore = Restore;
};

inline constexpr std::string_view kUsage =
    "usage: bidvault freeze | abort-source | create DESTINATION | verify BACKUP_DIRECTORY | "
    "restore BACKUP_DIRECTORY | bind-source BACKUP_DIRECTORY TRANSFER_JSON | finish-source | "
    "target-prepare BACKUP_DIRECTORY INSTALLATION_ID | target-proof BACKUP_DIRECTORY "
    "TRANSFER_JSON | target-import BACKUP_DIRECTORY TRANSFER_JSON";

// Runs the command named by the first operand; answers the success log line
// (empty when there is none) or throws the failure whose text is logged.
std::string Run(const core::Context& ctx, const std::vector<std::string>& operands,
                const EnvReader& env, const runtimeconfig::DatabaseURLResolver& resolve,
                const Operations& ops = {});

}  // namespace bidvault
