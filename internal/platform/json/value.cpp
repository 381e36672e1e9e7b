/*
 * Turns JSON text into Value trees or a stream of events, writes trees back as text and reads the
 * members of an object by name. Parse feeds nlohmann's SAX reader into a TreeBuilder, while Scan
 * and ScanStream feed it into an EventReader that forwards to the caller's Events. Both handlers
 * record their first failure and return false to stop the reader, after which ThrowFailure raises
 * it as a core::Error. Numbers are carried as text throughout, so that their digits survive.
 * ObjectReader checks all member names when it is constructed, and its getters then check kinds
 * one member at a time.
 */
#include "internal/platform/json/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/platform/json/writer.h"

namespace json {

Value Value::MakeBool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// The text is stored without being checked, and WriteValue later hands it to the Writer as it is,
// so callers have to pass a well-formed JSON number.
Value Value::MakeNumber(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::MakeString(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeArray() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::MakeObject() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

// Searches from the back, so the last of several equal keys wins: in {"a":1,"a":2} the key "a"
// gives 2. The pointer leads into this value's own members and is good only while they stay
// unchanged.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Builds the tree from SAX events without recursion; the open containers are
// kept on a stack whose size is the nesting depth.
class TreeBuilder {
 public:
  using NJ = nlohmann::json;

  explicit TreeBuilder(const ParseOptions& o)
      : opts_(o), max_depth_(std::min(o.max_depth, kMaxDepthLimit)) {}

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value::MakeBool(b)); }
  // Integers that fit 64 bits arrive already converted and are printed again as decimal text.
  bool number_integer(NJ::number_integer_t n) {
    return Put(Value::MakeNumber(std::to_string(n)));
  }
  bool number_unsigned(NJ::number_unsigned_t n) {
    return Put(Value::MakeNumber(std::to_string(n)));
  }
  // The double is ignored in favour of the source text, so 1.50 stays 1.50. An integer too large
  // for 64 bits, such as 18446744073709551616, also arrives here and keeps its digits.
  bool number_float(NJ::number_float_t, const NJ::string_t& s) {
    return Put(Value::MakeNumber(s));
  }
  // The reader hands over its string by non-const reference, so the buffer can be moved into the
  // tree once it has been checked.
  bool string(NJ::string_t& s) {
    if (!CheckNul(s)) return false;
    return Put(Value::MakeString(std::move(s)));
  }
  bool binary(NJ::binary_t&) { return Fail(ErrInvalidJson, "binary value"); }
  bool start_object(std::size_t) { return Open(Value::MakeObject()); }
  // Adds the member with a null value at once; the event that follows fills it through Slot. Up to
  // kLinearLimit members, the new key is compared with each earlier one, at most 120 comparisons
  // for 16 keys. From the 17th member on, checking waits for end_object.
  bool key(NJ::string_t& k) {
    if (!CheckNul(k)) return false;
    Value* obj = stack_.back();
    obj->members_.push_back(Member{std::move(k), Value()});
    if (opts_.detect_duplicates && obj->members_.size() <= kLinearLimit) {
      const std::string& name = obj->members_.back().key;
      for (size_t i = 0; i + 1 < obj->members_.size(); ++i) {
        if (obj->members_[i].key == name) return Duplicate(name);
      }
    }
    return true;
  }
  bool end_object() {
    // A large object is checked as a whole here, so a repeated key in it is reported only at the
    // closing brace, after failures inside its values.
    Value* obj = stack_.back();
    if (opts_.detect_duplicates && obj->members_.size() > kLinearLimit &&
        !CheckLargeObject(*obj)) {
      return false;
    }
    return Close();
  }
  bool start_array(std::size_t) { return Open(Value::MakeArray()); }
  bool end_array() { return Close(); }
  // done_ tells apart the two meanings of a syntax error: `[1` fails before the top-level value is
  // complete, while in `1 2` the value is finished and the 2 is trailing data.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (done_)
      return Fail(ErrTrailingData, "invalid character after top-level value");
    return Fail(ErrInvalidJson, ex.what());
  }

  // Leaves root_ moved from, so it is to be called once, after a successful read.
  Value TakeRoot() { return std::move(root_); }
  const core::ErrorKind* error_kind() const { return error_kind_; }
  const std::string& error_text() const { return error_text_; }

 private:
  static constexpr size_t kLinearLimit = 16;

  // The slot the next value goes into.
  Value* Slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->kind_ == Value::Kind::kArray) {
      top->items_.emplace_back();
      return &top->items_.back();
    }
    return &top->members_.back().value;
  }

  bool Put(Value v) {
    *Slot() = std::move(v);
    if (stack_.empty()) done_ = true;
    return true;
  }

  // The depth is tested before the container is added. With a limit of 2, `[[1]]` is accepted and
  // the third bracket of `[[[` fails; scalars do not count, so a limit of 0 still admits a bare
  // number.
  bool Open(Value v) {
    if (stack_.size() >= max_depth_) {
      return Fail(ErrTooDeep, fmt::format("exceeded max depth {}", max_depth_));
    }
    Value* slot = Slot();
    *slot = std::move(v);
    // The pointer stays valid while the container is open: its parent gets no further elements
    // until this one is closed, so the vector holding it cannot reallocate.
    stack_.push_back(slot);
    return true;
  }

  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool CheckNul(const std::string& s) {
    if (opts_.allow_nul || std::memchr(s.data(), '\0', s.size()) == nullptr) {
      return true;
    }
    return Fail(ErrInvalidJson, "string holds U+0000");
  }

  // Sorts pointers to the keys, which leaves the members in document order and copies no strings.
  // Equal keys end up side by side: b, a, b becomes a, b, b, and one pass over neighbours finds
  // the pair.
  bool CheckLargeObject(const Value& obj) {
    std::vector<const std::string*> keys;
    keys.reserve(obj.members_.size());
    for (const auto& m : obj.members_) keys.push_back(&m.key);
    std::stable_sort(
        keys.begin(), keys.end(),
        [](const std::string* a, const std::string* b) { return *a < *b; });
    for (size_t i = 1; i < keys.size(); ++i) {
      if (*keys[i] == *keys[i - 1]) return Duplicate(*keys[i]);
    }
    return true;
  }

  bool Duplicate(const std::string& name) {
    return Fail(ErrDuplicateKey, "duplicate object key " + Quote(name));
  }

  // Keeps the first failure only, and returns false so that a caller can pass the result straight
  // back to the SAX reader. The address of `kind` is stored, so it has to be a long-lived constant
  // and not a temporary.
  bool Fail(const core::ErrorKind& kind, std::string text) {
    if (error_kind_ == nullptr) {
      error_kind_ = &kind;
      error_text_ = std::move(text);
    }
    return false;
  }

  const ParseOptions& opts_;
  size_t max_depth_;
  Value root_;
  // The open containers from the root down, as pointers into root_. The builder therefore must not
  // be copied or moved during a read.
  std::vector<Value*> stack_;
  bool done_ = false;
  const core::ErrorKind* error_kind_ = nullptr;
  std::string error_text_;
};

// Hands nlohmann's SAX events to an Events handler with the checks the tree
// builder makes: nesting depth, NUL in strings, data after the value.
class EventReader {
 public:
  using NJ = nlohmann::json;

  // Keeps references to both arguments, which have to outlive the reader. Events are delivered as
  // the text is read, so a handler may have received many of them before a failure is thrown.
  // Repeated keys are passed on as they come; detect_duplicates is not consulted here.
  EventReader(Events& events, const ParseOptions& o)
      : events_(events), opts_(o), max_depth_(std::min(o.max_depth, kMaxDepthLimit)) {}

  bool null() { return Literal("null"); }
  bool boolean(bool b) { return Literal(b ? "true" : "false"); }
  bool number_integer(NJ::number_integer_t n) { return Number(std::to_string(n)); }
  bool number_unsigned(NJ::number_unsigned_t n) { return Number(std::to_string(n)); }
  bool number_float(NJ::number_float_t, const NJ::string_t& s) { return Number(s); }
  bool string(NJ::string_t& s) {
    if (!CheckNul(s)) return false;
    events_.String(s);
    return Done();
  }
  bool binary(NJ::binary_t&) { return Fail(ErrInvalidJson, "binary value"); }
  bool start_object(std::size_t) {
    // Opening comes first, so that a container beyond the depth limit is never announced to the
    // handler.
    if (!Open()) return false;
    events_.StartObject();
    return true;
  }
  bool key(NJ::string_t& k) {
    if (!CheckNul(k)) return false;
    events_.Key(k);
    return true;
  }
  bool end_object() {
    events_.EndObject();
    return Close();
  }
  bool start_array(std::size_t) {
    if (!Open()) return false;
    events_.StartArray();
    return true;
  }
  bool end_array() {
    events_.EndArray();
    return Close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (done_) return Fail(ErrTrailingData, "invalid character after top-level value");
    return Fail(ErrInvalidJson, ex.what());
  }

  const core::ErrorKind* error_kind() const { return error_kind_; }
  const std::string& error_text() const { return error_text_; }

 private:
  bool Literal(std::string_view word) {
    events_.Literal(word);
    return Done();
  }
  bool Number(const std::string& text) {
    events_.Number(text);
    return Done();
  }
  // Called after each scalar and each closed container. At depth 0 that was the top-level value,
  // and a later syntax error then counts as trailing data.
  bool Done() {
    if (depth_ == 0) done_ = true;
    return true;
  }
  bool Open() {
    if (depth_ >= max_depth_) {
      return Fail(ErrTooDeep, fmt::format("exceeded max depth {}", max_depth_));
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return Done();
  }
  bool CheckNul(const std::string& s) {
    if (opts_.allow_nul || std::memchr(s.data(), '\0', s.size()) == nullptr) return true;
    return Fail(ErrInvalidJson, "string holds U+0000");
  }
  bool Fail(const core::ErrorKind& kind, std::string text) {
    if (error_kind_ == nullptr) {
      error_kind_ = &kind;
      error_text_ = std::move(text);
    }
    return false;
  }

  Events& events_;
  const ParseOptions& opts_;
  size_t max_depth_;
  size_t depth_ = 0;
  bool done_ = false;
  const core::ErrorKind* error_kind_ = nullptr;
  std::string error_text_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

[[noreturn]] void NulInText() {
  throw core::Error(ErrInvalidJson, "invalid character '\\x00' in JSON text");
}

// Throws the handler's first failure, or a plain syntax error.
template <class Handler>
[[noreturn]] void ThrowFailure(const Handler& handler) {
  // Without a recorded kind, the reader stopped with nothing to explain it, and a general syntax
  // error is thrown. Other kinds, such as ErrTooDeep, get ErrInvalidJson added, so a caller that
  // tests only for invalid JSON still catches them. The comparison is by address, which is why
  // Fail stores pointers to the shared constants.
  const core::ErrorKind* kind = handler.error_kind();
  core::Error err(kind ? *kind : ErrInvalidJson,
                  kind ? handler.error_text() : std::string("invalid JSON"));
  if (kind != &ErrInvalidJson) err.Add(ErrInvalidJson);
  throw err;
}

// Runs nlohmann's SAX reader over the text with `handler`, which records the
// first failure; throws it, or a plain syntax error, when the read fails.
template <class Handler>
void Read(std::string_view text, const ParseOptions& options, Handler& handler) {
  // nlohmann skips a leading byte order mark; JSON text has none.
  if (text.starts_with(kBom)) {
    throw core::Error(ErrInvalidJson, "invalid character at start of value");
  }
  // nlohmann also takes a NUL byte for the end of input, which would hide
  // whatever follows it; no JSON text holds a raw NUL.
  if (!options.allow_trailing &&
      std::memchr(text.data(), '\0', text.size()) != nullptr) {
    // Skipped when trailing data is allowed, because the bytes after the value are then not
    // required to be JSON.
    NulInText();
  }
  // The last argument makes the reader insist on reaching the end of the text after the value;
  // allow_trailing turns that off.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &handler,
                                      nlohmann::json::input_format_t::json,
                                      !options.allow_trailing);
  if (!ok || handler.error_kind() != nullptr) ThrowFailure(handler);
}

// The bytes of a text read piece by piece, for nlohmann's lexer. A NUL byte
// ends the input early and is remembered, so that the read reports it as
// Read does for a whole text.
class PieceReader {
 public:
  using ReadFn = std::function<std::size_t(char*, std::size_t)>;
  // Only a reference to the function is kept, so it has to outlive the reader. The function
  // returns the number of bytes it stored, and 0 means the end of the input.
  explicit PieceReader(const ReadFn& read) : read_(read), buf_(kPiece) {}

  bool saw_nul() const { return saw_nul_; }
  // Reads the rest, looking for a NUL byte only.
  void Drain() {
    // Discards each block unread and fills the next until the input ends or a NUL turns up.
    while (!saw_nul_ && !eof_) {
      pos_ = end_;
      Fill();
    }
  }
  // The first bytes, read ahead without being taken.
  std::string_view Head(std::size_t n) {
    while (static_cast<std::size_t>(end_ - pos_) < n && !eof_) Fill(true);
    // May be shorter than n when the input ends early. A source that gives one byte at a time just
    // takes several fills, each keeping what came before. The view is good only until the next
    // Fill.
    return std::string_view(pos_, std::min(n, static_cast<std::size_t>(end_ - pos_)));
  }

  // nlohmann's input adapter: a byte at a time from the block held, so that
  // the lexer's per-byte call stays a compare and a load.
  class Adapter {
   public:
    using char_type = char;
    explicit Adapter(PieceReader* r) : r_(r) {}
    std::char_traits<char>::int_type get_character() {
      if (r_->pos_ < r_->end_) [[likely]] {
        // to_int_type maps the byte to 0 to 255, so a 0xFF in the input is not mistaken for the
        // end-of-file value.
        return std::char_traits<char>::to_int_type(*r_->pos_++);
      }
      return r_->Next();
    }

   private:
    PieceReader* r_;
  };

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  // The slow path, taken when the block is used up. After the end it reports end of file again on
  // each call without calling the read function.
  std::char_traits<char>::int_type Next() {
    if (!eof_) Fill();
    if (pos_ == end_) return std::char_traits<char>::eof();
    return std::char_traits<char>::to_int_type(*pos_++);
  }

  // Reads on after what is held; `keep` keeps the unread bytes (for Head).
  void Fill(bool keep = false) {
    char* base = buf_.data();
    if (keep) {
      std::size_t left = static_cast<std::size_t>(end_ - pos_);
      // The unread bytes and their new place may overlap, so memmove is needed here.
      if (pos_ != base && left > 0) std::memmove(base, pos_, left);
      end_ = base + left;
    } else {
      end_ = base;
    }
    pos_ = base;
    // Must be above zero, since a read of zero bytes would look like the end of the input. Head
    // keeps to this by stopping once it holds the few bytes it was asked for.
    std::size_t room = buf_.size() - static_cast<std::size_t>(end_ - base);
    std::size_t n = read_(end_, room);
    if (n == 0) {
      eof_ = true;
      return;
    }
    // Cuts the block just before the NUL: with 10 bytes read and the NUL at index 4, four bytes
    // are kept. These are still served to the parser before it sees the end.
    if (const void* nul = std::memchr(end_, '\0', n)) {
      n = static_cast<std::size_t>(static_cast<const char*>(nul) - end_);
      saw_nul_ = eof_ = true;
    }
    end_ += n;
  }

  const ReadFn& read_;
  std::vector<char> buf_;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  bool eof_ = false;
  bool saw_nul_ = false;
};

Value Parse(std::string_view text, const ParseOptions& options) {
  TreeBuilder builder(options);
  // Throws on failure, so the root is taken only from a complete tree.
  Read(text, options, builder);
  return builder.TakeRoot();
}

void Scan(std::string_view text, Events& events, const ParseOptions& options) {
  EventReader reader(events, options);
  Read(text, options, reader);
}

void ScanStream(const std::function<std::size_t(char* buf, std::size_t size)>& read,
                Events& events, const ParseOptions& options) {
  // The parameter has exactly the type ReadFn, so the reader's reference binds to the caller's
  // function and not to a temporary copy.
  PieceReader input(read);
  // This has to come before the parser is made, since its constructor already reads the first
  // token. Head leaves the bytes in place for it.
  if (input.Head(kBom.size()) == kBom) {
    throw core::Error(ErrInvalidJson, "invalid character at start of value");
  }
  EventReader handler(events, options);
  // The parser nlohmann's sax_parse makes, over our own adapter.
  bool ok = nlohmann::detail::parser<nlohmann::json, PieceReader::Adapter>(
                PieceReader::Adapter(&input), nullptr, true, false)
                .sax_parse(&handler, !options.allow_trailing);
  // The NUL test is needed even after a successful parse: in `[1]` followed by a NUL and more
  // text, the parser sees a clean end after the bracket. After a failure the rest is drained
  // first, so a NUL further on takes precedence over the recorded error, as it does in Read.
  if (!options.allow_trailing) {
    // As for a whole text, a NUL byte anywhere is the failure reported.
    if (!ok || handler.error_kind() != nullptr) input.Drain();
    if (input.saw_nul()) NulInText();
  }
  if (!ok || handler.error_kind() != nullptr) ThrowFailure(handler);
}

// Recurses once per nesting level. Trees from Parse are bounded by kMaxDepthLimit, but one put
// together by other code has only the stack as its limit. Members are written in stored order,
// repeated keys included.
void WriteValue(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kBool:
      w.Bool(v.Bool());
      break;
    case Value::Kind::kNumber:
      w.Number(v.Text());
      break;
    case Value::Kind::kString:
      w.String(v.Text());
      break;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const auto& item : v.Items()) WriteValue(w, item);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const auto& m : v.Members()) {
        w.Key(m.key);
        WriteValue(w, m.value);
      }
      w.EndObject();
      break;
  }
}

std::string Serialize(const Value& v) {
  std::string out;
  Writer w(out);
  WriteValue(w, v);
  return out;
}

// Folds to upper case for ASCII letters plus four other characters that count as K, S or I; all
// other bytes are copied, so "é" and "É" stay different. The result is never longer than the
// input, which is why one reserve is enough.
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      continue;
    }
    std::string_view rest = name.substr(i);
    // substr stops at the end of the name, so a sequence cut short there compares unequal and
    // nothing past the end is read.
    auto starts = [&](std::string_view p) {
      return rest.substr(0, p.size()) == p;
    };
    if (starts("\xE2\x84\xAA")) {  // KELVIN SIGN
      out.push_back('K');
      // Together with the loop's own step this passes the three bytes of the character; the
      // two-byte cases below add 1 for the same reason.
      i += 2;
    } else if (starts("\xC5\xBF")) {  // LATIN SMALL LETTER LONG S
      out.push_back('S');
      i += 1;
    } else if (starts("\xC4\xB0") ||
               starts("\xC4\xB1")) {  // dotted / dotless I
      out.push_back('I');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

ObjectReader::ObjectReader(const Value& v,
                           std::initializer_list<std::string_view> allowed,
                           Match match)
    : match_(match) {
  Init(v, allowed.begin(), allowed.size());
}

ObjectReader::ObjectReader(const Value& v,
                           const std::vector<std::string_view>& allowed,
                           Match match)
    : match_(match) {
  Init(v, allowed.data(), allowed.size());
}

// Matches each member of the object to a declared name and throws at the first one that fits none.
// found_ keeps pointers into `v`, so `v` has to outlive the reader. Null is refused like any other
// non-object; ObjectOrEmpty is the way to accept it.
void ObjectReader::Init(const Value& v, const std::string_view* names,
                        size_t count) {
  if (!v.IsObject()) throw core::Error(ErrDecode, "json: want an object");
  names_.assign(names, names + count);
  found_.assign(count, nullptr);
  std::vector<std::string> folded;
  if (match_ == Match::kCaseInsensitive) {
    for (auto n : names_) folded.push_back(FoldName(n));
  }
  for (const auto& m : v.Members()) {
    // `count` stands for "no match". An exact match is tried over all names before any folded one,
    // so names that differ only by case can be declared together and still be told apart.
    size_t idx = count;
    for (size_t i = 0; i < count; ++i) {
      if (names_[i] == m.key) {
        idx = i;
        break;
      }
    }
    if (idx == count && match_ == Match::kCaseInsensitive) {
      std::string f = FoldName(m.key);
      for (size_t i = 0; i < count; ++i) {
        if (folded[i] == f) {
          idx = i;
          break;
        }
      }
    }
    if (idx == count) {
      core::Error err(ErrDecode, "json: unknown member " + Quote(m.key));
      err.Add(ErrUnknownMember);
      throw err;
    }
    // A later member overwrites an earlier one, which agrees with Value::Find. When case is
    // ignored, {"id":1,"ID":2} gives 2 for "id".
    found_[idx] = &m.value;
  }
}

void ObjectReader::Fail(std::string_view name, std::string_view want) {
  throw core::Error(ErrDecode,
                    fmt::format("json: member {}: want {}", Quote(name), want));
}

// Gives nullptr for a declared member that the object lacks. An undeclared name is a mistake in
// the calling code and not in the input, hence std::logic_error. The name must be spelled as
// declared, even when case is ignored.
const Value* ObjectReader::Find(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return found_[i];
  }
  throw std::logic_error("ObjectReader: member not declared: " +
                         std::string(name));
}

bool ObjectReader::Has(std::string_view name) const {
  const Value* v = Find(name);
  return v != nullptr && !v->IsNull();
}

// A missing member and a null one both give nullopt; only a value of another kind throws. The
// other getters follow the same rule, with nullptr in place of nullopt where they return pointers.
std::optional<std::string> ObjectReader::String(std::string_view name) const {
  const Value* v = Find(name);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsString()) Fail(name, "a string");
  return v->Text();
}

std::optional<bool> ObjectReader::Bool(std::string_view name) const {
  const Value* v = Find(name);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsBool()) Fail(name, "a boolean");
  return v->Bool();
}

namespace {
template <typename T>
bool ParseInteger(const std::string& text, T& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, out);
  // The whole text must be used up: for "1e3" the conversion stops at the "e", so it is refused,
  // and so is 1.0. A number out of range for T sets `ec` and fails as well.
  return ec == std::errc() && p == e;
}
}  // namespace

std::optional<int64_t> ObjectReader::Int(std::string_view name) const {
  const Value* v = Find(name);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  int64_t out = 0;
  if (!v->IsNumber() || !ParseInteger(v->Text(), out)) Fail(name, "an integer");
  return out;
}

std::optional<uint64_t> ObjectReader::Uint(std::string_view name) const {
  const Value* v = Find(name);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  // The largest value accepted is 18446744073709551615; one more is out of range and throws.
  uint64_t out = 0;
  if (!v->IsNumber() || v->Text().starts_with('-') ||
      !ParseInteger(v->Text(), out)) {
    Fail(name, "an unsigned integer");
  }
  return out;
}

std::optional<std::string> ObjectReader::Number(std::string_view name) const {
  const Value* v = Find(name);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsNumber()) Fail(name, "a number");
  // Returns the digits as text, leaving the choice of numeric type and any rounding to the caller.
  return v->Text();
}

const Value* ObjectReader::Object(std::string_view name) const {
  const Value* v = Find(name);
  if (v == nullptr || v->IsNull()) return nullptr;
  if (!v->IsObject()) Fail(name, "an object");
  return v;
}

const Value* ObjectReader::Array(std::string_view name) const {
  const Value* v = Find(name);
  if (v == nullptr || v->IsNull()) return nullptr;
  if (!v->IsArray()) Fail(name, "an array");
  return v;
}

// Null counts as missing here, while an empty string is accepted.
std::string ObjectReader::RequireString(std::string_view name) const {
  auto s = String(name);
  if (!s) {
    throw core::Error(ErrDecode, "json: missing member " + Quote(name));
  }
  return *s;
}

// May return a reference to its argument, so the result must not be kept longer than `v`. Values
// that are neither null nor objects pass through unchanged, for ObjectReader to refuse.
const Value& ObjectOrEmpty(const Value& v) {
  static const Value kEmpty = Value::MakeObject();
  return v.IsNull() ? kEmpty : v;
}

}  // namespace json
