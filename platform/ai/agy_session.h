// AGY sessions: one long-lived, verified AGY CLI process per conversation
// key, so calls that carry the same key (and the same model and schema)
// reuse it. A session serves one request at a time and ends when idle too
// long, too old, after a failed request, or when replaced or evicted. The
// sessions share the process manager's admissions with one-shot calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/core/context.h"
#include "platform/ai/agy_adapter.h"
#include "platform/ai/agy_process.h"

namespace ai {

struct AGYSessionOptions {
  size_t max_sessions = 4;
  std::chrono::milliseconds idle = std::chrono::minutes(10);
  std::chrono::milliseconds max_age = std::chrono::hours(12);
  // Null: the server's own process manager.
  AGYProcessManager* processes = nullptr;
};

class AGYSessionManager {
 public:
  // Prepares a session's command (workspace and command line).
  using CommandFactory = std::function<AGYPrepared()>;

  explicit AGYSessionManager(AGYSessionOptions options = {});
  // Stops every session and waits for their tasks.
  ~AGYSessionManager();
  AGYSessionManager(const AGYSessionManager&) = delete;
  AGYSessionManager& operator=(const AGYSessionManager&) = delete;

  // One request through the session for `key`: an existing session with the
  // same signature (model, NUL, schema) is reused; one with another
  // signature is retired first; a full table evicts its least recently used
  // idle session. Throws AGYContextError when the context ends,
  // ErrModelUnavailable when closed or every session is busy, or the
  // request's own error (the session then ends).
  std::string Complete(const core::Context& ctx, const std::string& key,
                       const std::string& signature,
                       const CommandFactory& factory, const std::string& model,
                       const std::string& prompt);

  // Sessions in the table.
  size_t Size() const;
  // True once a session's process could not be stopped or its workspace
  // not removed; never reset.
  bool Closed() const;

  struct Session;

 private:
  struct Found {
    std::shared_ptr<Session> session;
    bool retired = false;
  };
  Found FindOrCreate(const std::string& key, const std::string& signature,
                     const CommandFactory& factory, const std::string& model);
  std::string Use(const core::Context& ctx, const std::shared_ptr<Session>& s,
                  const std::string& prompt);
  void Remove(const std::shared_ptr<Session>& s);
  void Run(const std::shared_ptr<Session>& s);
  void Close();

  AGYSessionOptions options_;
  AGYProcessManager& processes_;
  mutable std::mutex mu_;
  std::condition_variable tasks_cv_;
  size_t tasks_ = 0;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

// The one session manager of this server process.
AGYSessionManager& AGYSessions();

}  // namespace ai
