// The AGY adapter: answers a completion by running the AGY command-line
// agent as a child process. Each call gets a private workspace with an agent
// definition that forbids tools; the CLI is started with a fixed command
// line naming that agent, the model and the answer's schema. Over the CLI's
// line-delimited JSON events the adapter first proves that the agent is the
// restricted one and that the model answers (a connection check), then sends
// the real prompt and takes the final result event as the answer, which is
// checked against the schema like every other adapter's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "platform/ai/agy_process.h"
#include "platform/ai/model.h"
#include "platform/ai/runtime.h"

namespace ai {

class AGYSessionManager;

// The whole call (admission, preparation, process, exchange); the CLI is
// told kAGYPrintTimeout.
inline constexpr std::chrono::seconds kAGYCallLimit{120};
inline constexpr std::string_view kAGYPrintTimeout = "110s";
inline constexpr std::string_view kAGYConnectionCheck =
    "Connection check only. Return a sample object matching the schema. Do "
    "not use tools.";

// The product slug followed by "-response".
std::string AGYAgentName();

// A context carrying a conversation key: a call with a non-empty key is
// served by a long-lived session for that key.
core::Context WithAGYConversationKey(const core::Context& ctx,
                                     std::string key);
// The key carried by the context, or "".
std::string AGYConversationKey(const core::Context& ctx);

struct AGYOptions {
  // Workspaces are made below this folder (created 0700 when missing).
  std::string workspace_root = "data/ai-cli";
  // Null: the server's own managers.
  AGYProcessManager* processes = nullptr;
  AGYSessionManager* sessions = nullptr;
};

// A prepared command and the clean-up that removes its workspace (throws
// when the removal fails).
struct AGYPrepared {
  AGYCommand command;
  std::function<void()> cleanup;
};

// Finds the CLI ("agy" on the search path, else ~/.local/bin/agy), makes a
// workspace with the restricted agent and builds the command line. Throws
// ErrModelUnavailable; no workspace is left behind on failure. The child's
// environment is this process's without the database address, the
// product's own settings or a database password.
AGYPrepared PrepareAGYCommand(const std::string& model,
                              const std::string& schema_text,
                              const std::string& workspace_root);

// The one-shot stream protocol: connection check, proof of the restricted
// agent and the model, then the prompt; returns the final result's raw
// value. Throws ErrAGYToolsUnrestricted, ErrModelUnavailable or
// ErrModelOutput.
std::string ExchangeAGY(AGYStreams& streams, const std::string& model,
                        const std::string& prompt);

// A parsed stream event (members not listed are ignored).
struct AGYStreamEvent {
  std::string event;
  bool has_init = false;
  std::string init_model;
  std::string init_agent;
  bool has_tools = false;
  std::vector<std::string> tools;
  bool has_result = false;
  std::string result;  // raw JSON
};
// Throws ErrModelOutput for a line that is not an event.
AGYStreamEvent ParseAGYEvent(std::string_view line);
// True for an init of `model` and the restricted agent with at most the
// "finish" tool.
bool ValidAGYInit(const AGYStreamEvent& ev, const std::string& model);
// True when the raw result is an object whose "status" is "SUCCESS".
bool AGYResultSucceeded(const std::string& raw);

class AGYAdapter final : public ProviderAdapter {
 public:
  using RunFunc = std::function<std::string(
      const core::Context& ctx, const std::string& model,
      const std::string& schema_text, const std::string& prompt)>;

  // The run operation defaults to RunAGY with the options.
  explicit AGYAdapter(std::string model, AGYOptions options = {},
                      RunFunc run = nullptr);
  AGYAdapter(const AGYAdapter&) = delete;
  AGYAdapter& operator=(const AGYAdapter&) = delete;

  CompletionMetadata CompleteJSON(const core::Context& ctx,
                                  const CompletionRequest& request,
                                  const Target& target) const override;

  // One call within kAGYCallLimit: through the session for the context's
  // conversation key, else one admitted process.
  std::string RunAGY(const core::Context& ctx, const std::string& model,
                     const std::string& schema_text,
                     const std::string& prompt) const;

 private:
  std::string model_;
  AGYOptions options_;
  RunFunc run_;
};

std::shared_ptr<AGYAdapter> NewAGYAdapter(std::string model);

// The factory for DefaultAdapterFactory: an AGY adapter for the setting's
// model.
AdapterFactory AGYAdapterFactory(AGYOptions options = {});

}  // namespace ai
