// An answer on its way out: its head and body as built from the handler's
// Response, and the writes that hand it to the socket without waiting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/httpserver/progress.h"
#include "internal/platform/httpserver/response.h"

namespace httpserver::wire {

struct Outgoing {
  std::string head;
  std::string body;
  size_t head_sent = 0;
  size_t body_sent = 0;
  std::shared_ptr<const Response::FileBody> file;
  off_t file_offset = 0;
  uint64_t file_left = 0;
  // The file changed under us, so the stated length cannot be kept: the
  // connection must close after the head.
  bool broken = false;
};

// The answer to write for the handler's Response; `head` for a HEAD
// request, `close` when the connection closes after it.
Outgoing BuildAnswer(Response& w, bool head, bool close, bool http10_keep_alive);
// A plain-text answer for a request refused before any handler ran, after
// which the connection closes.
Outgoing FailAnswer(int status);

enum class Written { kDone, kBlocked, kFailed };
// Hands the answer to the socket as far as it takes it now, stamping each
// write on the connection's progress record.
Written WriteSome(int fd, Outgoing& out, Progress& progress);

}  // namespace httpserver::wire
