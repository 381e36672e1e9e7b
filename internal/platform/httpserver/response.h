// Outgoing answer: headers, status and a buffered body. As with a streamed
// answer, the status and headers are fixed by the first WriteHeader (or the
// first Write); header changes after that do not reach the client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/httpserver/headers.h"

namespace httpserver {

class Response {
 public:
  Headers& Header() { return headers_; }

  // Fixes the status and the headers; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body, writing status 200 first if none was written.
  void Write(std::string_view data);
  // As Write, taking the bytes over instead of copying them when the body is
  // still empty (large answers such as whole files).
  void WriteOwned(std::string data);

  // Makes `length` bytes of the open file from `offset` the body, so the
  // server can send them without copying through user space. Takes the
  // descriptor over; replaces any body written before.
  void WriteFile(int fd, uint64_t offset, uint64_t length);

  // The open file behind a body set by WriteFile.
  struct FileBody {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    ~FileBody();
  };
  // The file body, or nullptr when the body is in memory; shared, so the
  // server can finish sending it after the handler's answer object is gone.
  std::shared_ptr<const FileBody> SharedFile() const { return file_; }

  bool HeaderWritten() const { return status_ != 0; }
  // The written status; 200 when the handler wrote nothing.
  int Status() const { return status_ == 0 ? 200 : status_; }
  // Headers as sent: those fixed by WriteHeader, or the current ones.
  const Headers& SentHeader() const { return status_ == 0 ? headers_ : sent_headers_; }
  // The body; a file body is read in on the first call.
  const std::string& Body() const;
  // Moves the body out; for the server once the handler has returned.
  std::string TakeBody() { return std::move(body_); }

  // Asks for the connection to close after this answer.
  void CloseConnection() { close_ = true; }
  bool ClosesConnection() const { return close_; }

 private:
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  mutable std::string body_;
  std::shared_ptr<FileBody> file_;
  mutable bool file_read_ = false;
  bool close_ = false;
};

// A plain-text error answer: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and the text with a newline.
void Error(Response& w, std::string_view text, int status);

// Standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

}  // namespace httpserver
