// bidsecret: writes the installed database password file for the account it
// runs as. The password comes on standard input (one line), never from the
// command line or the environment, where other accounts could read it.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/platform/core/log.h"
#include "internal/platform/core/safefile.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "platform/runtimeconfig/runtimeconfig.h"

int main(int argc, char**) {
  rfqproduct::Configure();
  if (argc != 1) {
    core::Log("usage: bidsecret < password");
    return 2;
  }
  // One byte over the limit, plus a line end, tells a long password apart.
  std::string plain(runtimeconfig::kMaxPasswordSize + 3, '\0');
  std::size_t n = 0;
  while (n < plain.size()) {
    ssize_t got = ::read(STDIN_FILENO, plain.data() + n, plain.size() - n);
    if (got < 0) {
      core::Log("read password: failed");
      return 1;
    }
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  plain.resize(n);
  auto password = runtimeconfig::NormalizePassword(plain);
  sodium_memzero(plain.data(), plain.size());
  if (!password || password->size() > runtimeconfig::kMaxPasswordSize) {
    core::Log("password must be one line of 1 to 1024 bytes");
    return 1;
  }
  try {
    auto path = runtimeconfig::DatabasePasswordPath();
    if (!path) throw core::Error("PROGRAMDATA is not an absolute path");
    auto sealed = runtimeconfig::Protect(std::span(
        reinterpret_cast<const std::uint8_t*>(password->data()), password->size()));
    sodium_memzero(password->data(), password->size());
    core::WriteFileReplace(path->string(),
                           std::string_view(reinterpret_cast<const char*>(sealed.data()),
                                            sealed.size()),
                           0600);
    core::Logf("wrote {}", path->string());
  } catch (const std::exception& e) {
    core::Logf("write database password file: {}", e.what());
    return 1;
  }
  return 0;
}
