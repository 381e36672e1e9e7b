// Secret bytes that are overwritten with zeros when they go away.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace crypto {

// Overwrites the bytes in a way the compiler may not drop.
void Wipe(void* p, std::size_t n);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

// A byte string wiped on destruction. Moving keeps the buffer, so no copy is
// left behind; copying is not allowed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t n) : bytes_(n, '\0') {}
  // Takes over `bytes`; the caller's string is left empty.
  explicit Secret(std::string&& bytes) : bytes_(std::move(bytes)) {}
  Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) { o.Clear(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      Clear();
      bytes_ = std::move(o.bytes_);
      o.Clear();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Clear(); }

  // Wipes and empties.
  void Clear() {
    Wipe(bytes_);
    bytes_.clear();
  }

  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }
  // For tests and for handing the bytes on; the copy is the caller's to wipe.
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace crypto
