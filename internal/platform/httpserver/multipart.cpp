#include "internal/platform/httpserver/multipart.h"

#include <optional>

#include <fmt/format.h>

namespace httpserver {

namespace {

// A part's header block, without its closing blank line.
constexpr size_t kMaxPartHeader = 64 * 1024;
// Spaces and tabs between a boundary and its line break.
constexpr size_t kMaxBoundaryPadding = 1024;

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7f && !IsTSpecial(c);
}
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view ConsumeToken(std::string_view& v) {
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  std::string_view tok = v.substr(0, i);
  v.remove_prefix(i);
  return tok;
}

// A token or a quoted string; nullopt when neither.
std::optional<std::string> ConsumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string_view tok = ConsumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

// RFC 2231 value: charset'language'percent-encoded.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  try {
    return PathUnescape(v.substr(q2 + 1));
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

std::string BaseName(std::string_view name) {
  // Both separators count: names come from browsers on any system.
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (name.empty()) return "/";
  size_t sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

FormPart ParsePartHeader(std::string_view block) {
  FormPart part;
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      // Folded continuation of the previous field.
      fields.back().second += " " + std::string(TrimSpace(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      throw core::Error(ErrMalformedMultipart, "multipart: malformed MIME header line");
    }
    std::string_view key = line.substr(0, colon);
    for (char c : key) {
      if (!IsTokenChar(c)) {
        throw core::Error(ErrMalformedMultipart, "multipart: malformed MIME header key");
      }
    }
    fields.emplace_back(std::string(key), std::string(TrimSpace(line.substr(colon + 1))));
  }
  for (auto& [k, v] : fields) part.header.Add(k, v);
  std::string cd = part.header.Get("Content-Disposition");
  if (!cd.empty()) {
    try {
      MediaType d = ParseMediaType(cd);
      if (d.type == "form-data") {
        if (auto it = d.params.find("name"); it != d.params.end()) part.name = it->second;
      }
      if (auto it = d.params.find("filename"); it != d.params.end()) {
        part.raw_filename = it->second;
        part.has_filename = true;
      }
    } catch (const core::Error&) {
      // An unreadable disposition leaves the part without name and file name.
    }
  }
  return part;
}

class Parser {
 public:
  Parser(std::string boundary, const PartVisitor& visitor, size_t max_parts)
      : delim_("\r\n--" + boundary), visitor_(visitor), max_parts_(max_parts) {
    // The first boundary may open the body directly.
    buf_ = "\r\n";
  }

  // False once the closing boundary was seen.
  bool Feed(std::string_view data) {
    buf_.append(data);
    Process();
    if (state_ == State::kDone) {
      epilogue_ = buf_.size() - pos_;
      buf_.clear();
      pos_ = 0;
      return false;
    }
    // What was taken is dropped from the front once per chunk, not per
    // part, so many small parts cost no more than a few large ones.
    buf_.erase(0, pos_);
    pos_ = 0;
    return true;
  }

  // Bytes past the closing boundary in the chunk that held it.
  size_t EpilogueBytes() const { return epilogue_; }

  void Finish() {
    if (state_ != State::kDone) {
      throw core::Error(ErrMalformedMultipart, "multipart: unexpected end of body");
    }
  }

 private:
  enum class State { kPreamble, kHeaders, kBody, kDone };

  std::string_view Rest() const { return std::string_view(buf_).substr(pos_); }

  void Emit(size_t n) {
    if (n == 0) return;
    if (state_ == State::kBody && visitor_.on_data) visitor_.on_data(Rest().substr(0, n));
    pos_ += n;
  }

  void Process() {
    while (state_ != State::kDone) {
      std::string_view rest = Rest();
      if (state_ == State::kHeaders) {
        size_t end;
        size_t skip;
        if (rest.starts_with("\r\n")) {
          end = 0;
          skip = 2;
        } else {
          end = rest.find("\r\n\r\n", header_scan_);
          skip = 4;
          if (end == std::string_view::npos) {
            // Refused only once no terminator can still end the block within
            // the limit, so the answer never hangs on where the body was cut.
            if (rest.size() >= kMaxPartHeader + 4) {
              throw core::Error(ErrMalformedMultipart, "multipart: part header too large");
            }
            // The next search starts where a terminator may still begin, so
            // a header trickled in byte by byte is not scanned again and again.
            header_scan_ = rest.size() < 3 ? 0 : rest.size() - 3;
            return;
          }
        }
        header_scan_ = 0;
        if (end > kMaxPartHeader) {
          throw core::Error(ErrMalformedMultipart, "multipart: part header too large");
        }
        // Checked before the part is handed over, so a body of countless
        // parts is refused as soon as it shows.
        if (++parts_ > max_parts_) {
          throw core::Error(ErrMalformedMultipart,
                            fmt::format("multipart: more than {} parts", max_parts_));
        }
        FormPart part = ParsePartHeader(rest.substr(0, end));
        pos_ += end + skip;
        state_ = State::kBody;
        if (visitor_.on_part) visitor_.on_part(part);
        continue;
      }
      size_t p = rest.find(delim_);
      if (p == std::string_view::npos) {
        size_t keep = delim_.size() - 1;
        if (rest.size() > keep) Emit(rest.size() - keep);
        return;
      }
      Emit(p);
      rest = Rest();
      // The rest now begins with the delimiter; decide whether it is a
      // boundary.
      size_t after = delim_.size();
      if (rest.size() < after + 2) return;
      if (rest.compare(after, 2, "--") == 0) {
        EndPart();
        pos_ += after + 2;
        state_ = State::kDone;
        return;
      }
      size_t i = after;
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      // Padding past the limit is refused whatever follows it, complete line
      // or not, so the answer is the same however the body was cut.
      if (i - after > kMaxBoundaryPadding) {
        throw core::Error(ErrMalformedMultipart, "multipart: malformed boundary line");
      }
      if (i + 2 > rest.size()) return;
      if (rest.compare(i, 2, "\r\n") == 0) {
        EndPart();
        pos_ += i + 2;
        state_ = State::kHeaders;
        continue;
      }
      // Not a boundary after all: the first byte is content.
      Emit(1);
    }
  }

  void EndPart() {
    if (state_ == State::kBody && visitor_.on_part_end) visitor_.on_part_end();
  }

  std::string delim_;
  const PartVisitor& visitor_;
  const size_t max_parts_;
  size_t parts_ = 0;
  std::string buf_;
  size_t pos_ = 0;          // bytes of buf_ already taken
  size_t header_scan_ = 0;  // where the header block's terminator search resumes
  size_t epilogue_ = 0;
  State state_ = State::kPreamble;
};

}  // namespace

MediaType ParseMediaType(std::string_view text) {
  MediaType mt;
  size_t semi = text.find(';');
  std::string_view base = TrimSpace(text.substr(0, semi));
  mt.type = Lower(base);
  {
    std::string_view t = mt.type;
    std::string_view major = ConsumeToken(t);
    if (major.empty()) throw core::Error(ErrInvalidMediaType, "mime: no media type");
    if (!t.empty()) {
      if (t.front() != '/') throw core::Error(ErrInvalidMediaType, "mime: expected slash after first token");
      t.remove_prefix(1);
      if (ConsumeToken(t).empty() || !t.empty()) {
        throw core::Error(ErrInvalidMediaType, "mime: expected token after slash");
      }
    }
  }
  std::string_view v = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  std::map<std::string, std::string, std::less<>> ext;
  while (true) {
    v = TrimLeft(v);
    if (v.empty()) break;
    std::string_view rest = v;
    bool ok = false;
    std::string key, value;
    if (rest.front() == ';') {
      rest = TrimLeft(rest.substr(1));
      std::string_view k = ConsumeToken(rest);
      rest = TrimLeft(rest);
      if (!k.empty() && !rest.empty() && rest.front() == '=') {
        rest = TrimLeft(rest.substr(1));
        if (auto val = ConsumeValue(rest)) {
          key = Lower(k);
          value = std::move(*val);
          ok = true;
        }
      }
    }
    if (!ok) {
      if (TrimSpace(v) == ";") break;  // a trailing semicolon is tolerated
      throw core::Error(ErrInvalidMediaType);
    }
    auto& dest = key.ends_with('*') ? ext : mt.params;
    if (dest.count(key)) throw core::Error(ErrInvalidMediaType, "mime: duplicate parameter name");
    dest[key] = value;
    v = rest;
  }
  for (auto& [k, val] : ext) {
    std::string base_key = k.substr(0, k.size() - 1);
    if (auto decoded = DecodeExtValue(val)) mt.params[base_key] = *decoded;
  }
  return mt;
}

std::string FormPart::FileName() const {
  if (raw_filename.empty()) return {};
  return BaseName(raw_filename);
}

void ReadMultipart(Request& r, size_t limit, const PartVisitor& visitor, size_t max_parts) {
  std::string ct = r.Header().Get("Content-Type");
  if (ct.empty()) throw core::Error(ErrNotMultipart);
  MediaType mt;
  try {
    mt = ParseMediaType(ct);
  } catch (const core::Error&) {
    throw core::Error(ErrNotMultipart);
  }
  if (mt.type != "multipart/form-data") throw core::Error(ErrNotMultipart);
  auto b = mt.params.find("boundary");
  if (b == mt.params.end() || b->second.empty()) {
    throw core::Error(ErrNotMultipart, "no multipart boundary param in Content-Type");
  }
  Parser parser(b->second, visitor, max_parts);
  // What follows the closing boundary (a line break, as a rule) is read and
  // dropped, a little at most, so that the body counts as read and the
  // server watches for the client going away while the handler runs.
  constexpr size_t kEpilogueBytes = 64 * 1024;
  bool closed = false;
  size_t epilogue = 0;
  try {
    r.ReadBody(limit, [&](std::string_view chunk) {
      if (!closed) {
        closed = !parser.Feed(chunk);
        if (!closed) return true;
        // The tail is counted from the closing boundary on, wherever the
        // chunk that held it ended.
        epilogue = parser.EpilogueBytes();
      } else {
        epilogue += chunk.size();
      }
      return epilogue <= kEpilogueBytes;
    });
  } catch (const core::Error&) {
    // Past the closing boundary the form is whole: a tail that passes the
    // limit or breaks off costs it nothing (the server closes a broken body's
    // connection itself).
    if (!closed) throw;
  }
  parser.Finish();
}

Form ReadForm(Request& r, size_t limit, size_t max_parts) {
  Form form;
  FormPart current;
  std::string content;
  PartVisitor v;
  v.on_part = [&](const FormPart& p) {
    current = p;
    content.clear();
  };
  v.on_data = [&](std::string_view chunk) {
    if (!current.name.empty()) content.append(chunk);
  };
  v.on_part_end = [&] {
    // Parts without a form name are skipped, as browsers never send them.
    if (current.name.empty()) return;
    if (current.IsFile()) {
      form.files[current.name].push_back(FormFile{current, std::move(content)});
    } else {
      form.values[current.name].push_back(std::move(content));
    }
    content.clear();
  };
  ReadMultipart(r, limit, v, max_parts);
  return form;
}

std::string Form::Value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

const FormFile* Form::File(std::string_view name) const {
  auto it = files.find(name);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

}  // namespace httpserver
