/*
 * Collects an answer in memory, or as an open file with a range. The writing methods call
 * WriteHeader(200) first, which does nothing once a status is set; the call that sets it also
 * copies the headers, so a handler must fill them in before. A file body is read into memory only
 * when Body() is called or more bytes are written after it.
 */
#include "internal/platform/httpserver/response.h"

#include <unistd.h>

#include <cerrno>

namespace httpserver {

Response::FileBody::~FileBody() {
  // Runs when the last holder of the shared pointer lets go; the test is >= 0 because 0 is a valid
  // descriptor.
  if (fd >= 0) ::close(fd);
}

void Response::WriteFile(int fd, uint64_t offset, uint64_t length) {
  WriteHeader(200);
  body_.clear();
  file_read_ = false;
  file_ = std::make_shared<FileBody>();
  file_->fd = fd;
  file_->offset = offset;
  file_->length = length;
}

const std::string& Response::Body() const {
  if (file_ && !file_read_) {
    // Set before reading, so the file is read once even if that fails. If the file ends before the
    // range does, pread returns 0 and the body is cut to the bytes that came.
    file_read_ = true;
    body_.resize(file_->length);
    size_t done = 0;
    while (done < body_.size()) {
      ssize_t n = ::pread(file_->fd, body_.data() + done, body_.size() - done,
                          off_t(file_->offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    body_.resize(done);
  }
  return body_;
}

void Response::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_headers_ = headers_;
}

void Response::Write(std::string_view data) {
  WriteHeader(200);
  if (file_) {
    // Bytes written after a file body follow it.
    Body();
    // Dropped only after Body() has put the file's bytes into body_, or they would be lost.
    file_.reset();
  }
  body_.append(data);
}

void Response::WriteOwned(std::string data) {
  WriteHeader(200);
  if (file_) {
    Body();
    file_.reset();
  }
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

void Error(Response& w, std::string_view text, int status) {
  // The headers are changed before WriteHeader copies them. If a status was already written, it
  // and its headers stay, and only the text is appended.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace httpserver
