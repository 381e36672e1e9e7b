/*
 * Supplies the callbacks through which Beast's parser reports an HTTP request, plus the character
 * checks and text helpers they use. The request line arrives first, then each field is checked and
 * stored, and the end of the header judges what needs all fields together: the Host count and the
 * transfer codings gathered so far. Body bytes then pass through Deliver to the caller's sink,
 * which must be set by then. A callback refuses input by setting the error code, which StatusFor
 * turns into a response status.
 */
#include "internal/platform/httpserver/parser.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "internal/platform/core/text.h"
#include "internal/platform/httpserver/cookie.h"
#include "internal/platform/httpserver/response.h"

namespace httpserver::wire {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  // A colon marks an IPv6 literal, so "::1" with port 80 gives "[::1]:80"; pass the host without
  // brackets.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length keeps the leading NUL in the set; a plain literal would end there and
  // match nothing.
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = std::isalnum(c) || std::string_view("-._~%!$&'()*+,;=:[]@").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Formats the date at most once a second per thread. The reference is to the thread's own buffer,
// which a later call may overwrite.
const std::string& DateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = HttpDate(now);
  }
  return text;
}

RequestParser::RequestParser(size_t max_header) {
  // Clamped first, since a larger size_t would wrap to a small limit in the cast.
  header_limit(std::uint32_t(std::min<size_t>(max_header, UINT32_MAX)));
  body_limit(boost::none);
  eager(false);
}

int RequestParser::StatusFor(const error_code& ec) const {
  // Goes first because the 501 case shares its error code with codings answered by 400.
  if (fail_status != 0) return fail_status;
  if (ec == bhttp::error::header_limit) return 431;
  return 400;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method_str, string_view t, int v, error_code& ec) {
  method.assign(method_str.data(), method_str.size());
  target.assign(t.data(), t.size());
  version = v;
  if (v != 10 && v != 11) ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code& ec) {
  std::string_view v(value.data(), value.size());
  if (!ValidHeaderValue(v)) {
    ec = bhttp::error::bad_value;
    return;
  }
  if (f == bhttp::field::host) {
    if (++host_count_ > 1 || !ValidHost(v)) {
      ec = bhttp::error::bad_value;
      return;
    }
  } else if (f == bhttp::field::transfer_encoding) {
    // Kept apart from the list so that a field with no codings is still seen, and refused, at the
    // header's end.
    has_te_ = true;
    while (true) {
      size_t comma = v.find(',');
      std::string_view tok = TrimOWS(v.substr(0, comma));
      if (!tok.empty()) {
        std::string lower(tok);
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        codings_.push_back(std::move(lower));
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  } else if (f == bhttp::field::expect) {
    expect_continue = core::EqualFoldASCII(TrimOWS(v), "100-continue");
  }
  // Stores `value`, as the loop above may have consumed `v`.
  headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  if (version == 11 && host_count_ == 0) {
    ec = bhttp::error::bad_value;
    return;
  }
  if (has_te_) {
    // Only "chunked" is understood, and it must come last and once.
    bool bad = codings_.empty() || version == 10;
    // "chunked, gzip" fails here with 400, while "gzip, chunked" passes on to the 501 below.
    for (size_t i = 0; i + 1 < codings_.size(); ++i) {
      if (codings_[i] == "chunked") bad = true;
    }
    if (bad) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    for (const auto& c : codings_) {
      if (c != "chunked") {
        fail_status = 501;
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
    }
  }
}

size_t RequestParser::Deliver(string_view body, error_code& ec) {
  if (sink == nullptr) {
    ec = bhttp::error::bad_alloc;  // nobody asked for the body
    return 0;
  }
  bool more = false;
  try {
    more = body.empty() || (*sink)(std::string_view(body.data(), body.size()));
  } catch (...) {
    // Held for the caller instead of unwinding through the parser; `more` stays false, so parsing
    // stops as when the sink declines.
    sink_error = std::current_exception();
  }
  if (!more) {
    sink_stopped = true;
    ec = bhttp::error::bad_alloc;
  }
  return body.size();
}

}  // namespace httpserver::wire
