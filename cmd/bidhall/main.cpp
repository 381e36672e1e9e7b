/*
 * Prepares the process, then hands control to the service host; an exception that reaches main is
 * logged and gives exit code 1.
 */
#include <cstdio>

#include "cmd/bidhall/server.h"
#include "internal/exchange/schemas.h"
#include "internal/platform/core/log.h"
#include "internal/platform/process/process.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "platform/servicehost/servicehost.h"

int main() {
  rfqproduct::Configure();
  process::IgnoreSigpipe();
  try {
    // A broken built-in schema is a build defect: stop before serving.
    exchange::MustCompileSchemas();
    // bidhall::Run calls ready only after its listener is open.
    servicehost::Run(bidhall::ServiceConfig(),
                     [](const core::Context& ctx, const std::function<void()>& ready) {
                       bidhall::Run(ctx, ready);
                     });
  } catch (const std::exception& e) {
    core::Log(e.what());
    return 1;
  }
  return 0;
}
