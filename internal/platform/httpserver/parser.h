// Request parsing and the checks on names, values and hosts that the parts
// of the server share. Beast checks the grammar and the length fields; the
// rules it leaves open (one Host, transfer codings, bytes in values) are
// checked here. Internal to the server.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "internal/platform/httpserver/headers.h"
#include "internal/platform/httpserver/request.h"

namespace httpserver::wire {

std::string JoinHostPort(std::string_view host, int port);
bool HasControlByte(std::string_view s);
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);
bool ValidHost(std::string_view host);
// The Date header value, formatted once a second per thread.
const std::string& DateNow();

// One request's parser. The body goes to the sink set while the handler
// reads it; a sink that stops or throws stops the parser.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(size_t max_header);

  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  bool expect_continue = false;
  // The status answering a parse error; 0 picks it from the error.
  int fail_status = 0;

  const BodySink* sink = nullptr;
  bool sink_stopped = false;
  std::exception_ptr sink_error;

  // The status answering the parse error `ec`.
  int StatusFor(const boost::system::error_code& ec) const;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view t, int v,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override { return Deliver(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return Deliver(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t Deliver(string_view body, error_code& ec);

  int host_count_ = 0;
  bool has_te_ = false;
  std::vector<std::string> codings_;
};

}  // namespace httpserver::wire
