/*
 * Reads one e-mail address from free text with a hand-written parser and hands back the bare
 * address. ParseAddress bounds the length and gives the text to Parser::Single, which runs Address
 * and then insists that nothing is left over and that exactly one address was collected. The
 * parser's methods share one view, s_, and consume input by shrinking it from the front, so a
 * caller that wants to try another form needs it restored, as AddrSpec does on failure.
 * EmailFromAccount reuses the parser to accept only text that is already bare.
 */
#include "platform/members/address.h"

#include <arpa/inet.h>

#include <vector>

#include "internal/platform/core/text.h"

namespace members {
namespace {

bool IsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool IsWSP(char32_t r) { return r == ' ' || r == '\t'; }
bool IsQtext(char32_t r) { return r != '\\' && r != '"' && IsVchar(r); }
bool IsDtext(char32_t r) {
  return r != '[' && r != ']' && r != '\\' && IsVchar(r);
}
// Atom characters are the visible ones minus the separators; the dot counts only when the caller
// asks for it. Everything from 0x80 up passes through IsVchar, so non-ASCII names and domains are
// accepted.
bool IsAtext(char32_t r, bool dot) {
  switch (r) {
    case '.':
      return dot;
    case '(': case ')': case '<': case '>': case '[': case ']':
    case ':': case ';': case '@': case '\\': case ',': case '"':
      return false;
  }
  return IsVchar(r);
}

bool ValidIP(const std::string& s) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results; only the return value
  // matters.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A recursive-descent reader over the remaining text; every loop consumes
// input, and comments nest by a counter, so the work is linear.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<std::string> Single() {
    std::vector<std::string> addrs;
    if (!Address(true, addrs)) return std::nullopt;
    // "a@b, c@d" leaves ", c@d" unread and fails here; "Team: ;" is read to the end but collects
    // no address, so the count refuses it.
    if (!SkipCFWS() || !s_.empty() || addrs.size() != 1) return std::nullopt;
    return addrs[0];
  }

 private:
  bool Empty() const { return s_.empty(); }
  char Peek() const { return s_[0]; }
  bool Consume(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void SkipSpace() {
    while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
  }
  bool SkipCFWS() {
    SkipSpace();
    while (Consume('(')) {
      if (!Comment()) return false;
      SkipSpace();
    }
    return true;
  }
  // After "(": true when the comment closes.
  bool Comment() {
    int depth = 1;
    while (!s_.empty() && depth > 0) {
      // A backslash drops itself here and the character after it below, so an escaped parenthesis
      // does not change the depth.
      if (s_[0] == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
      } else if (s_[0] == '(') {
        ++depth;
      } else if (s_[0] == ')') {
        --depth;
      }
      s_.remove_prefix(1);
    }
    return depth == 0;
  }

  bool Address(bool handle_group, std::vector<std::string>& out) {
    SkipSpace();
    if (Empty()) return false;
    // The bare form is tried first. In "Jane Doe <a@b>" it stops at the missing "@" after "Jane"
    // and rewinds, so Phrase starts again at the name.
    if (auto spec = AddrSpec()) {
      SkipSpace();
      if (!Empty() && Peek() == '(') {
        s_.remove_prefix(1);
        if (!Comment()) return false;
      }
      out.push_back(*spec);
      return true;
    }
    if (Peek() != '<' && !Phrase()) return false;
    SkipSpace();
    // Members of a group are read with handle_group false, so groups cannot nest and the recursion
    // goes one level deep.
    if (handle_group && Consume(':')) return GroupList(out);
    if (!Consume('<')) return false;
    auto spec = AddrSpec();
    if (!spec || !Consume('>')) return false;
    out.push_back(*spec);
    return true;
  }

  bool GroupList(std::vector<std::string>& out) {
    SkipSpace();
    if (Consume(';')) return SkipCFWS();
    for (;;) {
      SkipSpace();
      if (!Address(false, out)) return false;
      if (!SkipCFWS()) return false;
      if (Consume(';')) return SkipCFWS();
      if (!Consume(',')) return false;
    }
  }

  // addr-spec; on failure the position is left where it was.
  std::optional<std::string> AddrSpec() {
    std::string_view saved = s_;
    auto fail = [&]() -> std::optional<std::string> {
      s_ = saved;
      return std::nullopt;
    };
    SkipSpace();
    if (Empty()) return fail();
    std::optional<std::string> local;
    if (Peek() == '"') {
      local = QuotedString();
      if (local && local->empty()) return fail();
    } else {
      local = Atom(true, false);
    }
    if (!local || !Consume('@')) return fail();
    SkipSpace();
    if (Empty()) return fail();
    std::optional<std::string> domain =
        Peek() == '[' ? DomainLiteral() : Atom(true, false);
    if (!domain) return fail();
    return *local + "@" + *domain;
  }

  std::optional<std::string> Atom(bool dot, bool permissive) {
    std::size_t i = 0;
    for (;;) {
      core::DecodedRune d = core::DecodeRune(s_, i);
      if (d.size == 0) break;
      // Both tests are needed: the size of 1 tells a malformed byte from a replacement character
      // that is really in the text.
      if (d.size == 1 && d.rune == core::kRuneError) return std::nullopt;
      if (!IsAtext(d.rune, dot)) break;
      i += d.size;
    }
    if (i == 0) return std::nullopt;
    std::string atom(s_.substr(0, i));
    s_.remove_prefix(i);
    // The dots are checked after the atom was consumed, so a refused "jane..doe" leaves s_
    // advanced and AddrSpec has to rewind. Phrase passes permissive and accepts dots anywhere in a
    // name.
    if (!permissive && (atom.front() == '.' || atom.back() == '.' ||
                        atom.find("..") != std::string::npos)) {
      return std::nullopt;
    }
    return atom;
  }

  std::optional<std::string> QuotedString() {
    std::size_t i = 1;  // past the opening quote
    std::string out;
    bool escaped = false;
    for (;;) {
      core::DecodedRune d = core::DecodeRune(s_, i);
      if (d.size == 0) return std::nullopt;
      if (d.size == 1 && d.rune == core::kRuneError) return std::nullopt;
      if (escaped) {
        if (!IsVchar(d.rune) && !IsWSP(d.rune)) return std::nullopt;
        core::AppendRune(out, d.rune);
        escaped = false;
      } else if (IsQtext(d.rune) || IsWSP(d.rune)) {
        core::AppendRune(out, d.rune);
      } else if (d.rune == '"') {
        break;
      } else if (d.rune == '\\') {
        escaped = true;
      } else {
        return std::nullopt;
      }
      i += d.size;
    }
    s_.remove_prefix(i + 1);
    return out;
  }

  std::optional<std::string> DomainLiteral() {
    if (!Consume('[')) return std::nullopt;
    std::string dtext;
    for (;;) {
      if (Empty()) return std::nullopt;
      if (Peek() == ']') break;
      core::DecodedRune d = core::DecodeRune(s_, 0);
      if (d.size == 1 && d.rune == core::kRuneError) return std::nullopt;
      if (!IsDtext(d.rune)) return std::nullopt;
      dtext.append(s_.substr(0, d.size));
      s_.remove_prefix(d.size);
    }
    s_.remove_prefix(1);
    if (!ValidIP(dtext)) return std::nullopt;
    return "[" + dtext + "]";
  }

  // phrase = 1*word; a failing word ends the phrase once one word was read.
  bool Phrase() {
    int words = 0;
    for (;;) {
      if (words > 0 && !SkipCFWS()) return false;
      SkipSpace();
      if (Empty()) break;
      std::optional<std::string> word =
          Peek() == '"' ? QuotedString() : Atom(true, true);
      if (!word) break;
      ++words;
    }
    return words > 0;
  }

  std::string_view s_;
};

}  // namespace

std::optional<std::string> ParseAddress(std::string_view text) {
  if (text.size() > kMaxAddressText) return std::nullopt;
  return Parser(text).Single();
}

std::string EmailFromAccount(std::string_view account) {
  if (account.size() >= 255) return "";
  auto parsed = ParseAddress(account);
  // Equality with the input rejects display names, surrounding spaces, comments and quoted local
  // parts, whose quotes the parser drops.
  if (!parsed || *parsed != account) return "";
  return std::string(account);
}

}  // namespace members
