// SQLSTATE error kinds, server messages and password redaction.
#include <map>
#include <mutex>
#include <set>

#include "internal/platform/database/driver.h"

namespace database {

namespace {

// Members are built in declaration order, so code is ready before kind is made from it. Swapping
// the two fields would hand kind an unbuilt string.
struct StateEntry {
  explicit StateEntry(std::string_view c) : code(c), kind(code) {}
  std::string code;
  core::ErrorKind kind;
};

// mu guards both containers. Entries sit behind unique_ptr so that each kind keeps its address,
// which kinds stores and callers hold on to. std::less<> allows lookup by string_view without
// building a string.
struct StateRegistry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<StateEntry>, std::less<>> by_code;
  std::set<const core::ErrorKind*> kinds;
};

StateRegistry& Registry() {
  static StateRegistry* r = new StateRegistry();  // never destroyed
  return *r;
}

}  // namespace

// Finds or creates the entry. Asking twice for one code gives the same object, so kinds can be
// compared by address. Entries are not erased, which keeps the reference valid after the lock is
// gone.
const core::ErrorKind& SqlStateKind(std::string_view code) {
  StateRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  auto it = r.by_code.find(code);
  if (it == r.by_code.end()) {
    auto entry = std::make_unique<StateEntry>(code);
    r.kinds.insert(&entry->kind);
    it = r.by_code.emplace(std::string(code), std::move(entry)).first;
  }
  return it->second->kind;
}

// Returns the text of the first kind in err that SqlStateKind made, matched by address rather than
// by text, or an empty string when there is none.
std::string SqlState(const core::Error& err) {
  StateRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  for (const core::ErrorKind* k : err.Kinds()) {
    if (r.kinds.contains(k)) return std::string(k->Text());
  }
  return "";
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Stepping over the inserted text keeps a replacement that contains the pattern from being
    // matched again.
    pos += to.size();
  }
}

// Collects passwords as they are spelled in the address, without decoding them, because the
// results are searched for in that same text.
std::vector<std::string> PasswordTexts(std::string_view address) {
  std::vector<std::string> out;
  std::size_t scheme = address.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = address.substr(scheme + 3);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // The last '@' ends the user part and the first ':' inside it ends the name, so "u:p@ss@host"
    // yields "p@ss".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
        out.emplace_back(userinfo.substr(colon + 1));
      }
    }
  }
  // password=... in a query string or a key=value address.
  for (std::size_t pos = 0;
       (pos = address.find("password", pos)) != std::string_view::npos;) {
    pos += 8;
    std::size_t p = pos;
    while (p < address.size() && address[p] == ' ') ++p;
    if (p >= address.size() || address[p] != '=') continue;
    ++p;
    while (p < address.size() && address[p] == ' ') ++p;
    std::size_t start = p;
    if (p < address.size() && address[p] == '\'') {
      ++start;
      ++p;
      while (p < address.size() && address[p] != '\'') {
        // A backslash also skips the character after it, so an escaped quote does not end the
        // value. A backslash at the very end pushes p past the text, which the clamp below
        // corrects.
        if (address[p] == '\\') ++p;
        ++p;
      }
    } else {
      while (p < address.size() && address[p] != ' ' && address[p] != '&') ++p;
    }
    if (p > address.size()) p = address.size();
    if (p > start) out.emplace_back(address.substr(start, p - start));
  }
  return out;
}

std::string RedactAddress(std::string_view address) {
  std::string out(address);
  for (const std::string& p : PasswordTexts(address)) {
    ReplaceAll(out, p, kRedacted);
  }
  return out;
}


// Keeps the first line without its severity: "ERROR:  no table\nLINE 1" becomes "no table".
// Without a newline the whole text is used.
std::string PrimaryMessage(std::string_view what) {
  std::size_t nl = what.find('\n');
  std::string_view line = what.substr(0, nl);
  for (std::string_view p : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (line.starts_with(p)) {
      line.remove_prefix(p.size());
      break;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

}  // namespace database
