/*
 * Turns an in-memory XML document into calls on a handler, driving expat through static callbacks
 * that share one reader object. ParseXML drops the byte-order mark, then the reader feeds the
 * content in chunks, and expat calls back from inside XML_Parse. Handler exceptions must not
 * unwind through expat's C frames, so a callback parks the first failure, be it a refusal or the
 * handler's own exception, and stops the parser; the feeding loop rethrows it once expat has
 * returned. Callbacks do nothing while a failure is parked, since expat may still deliver events
 * after a stop.
 */
#include "platform/pcces/xmlreader.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/core/text.h"

namespace pcces {
namespace {

// Separates namespace URI and local name in expat's names; no name or URI
// can hold a control character.
constexpr char kSeparator = '\x01';

// The result views into raw, so it lives no longer than expat's string. With namespaces,
// "urn:a\x01b" gives space "urn:a" and local "b"; without, "p:b" gives just "b".
XMLName SplitName(const char* raw, bool namespaces) {
  std::string_view s(raw);
  if (namespaces) {
    auto cut = s.rfind(kSeparator);
    if (cut == std::string_view::npos) return {{}, s};
    return {s.substr(0, cut), s.substr(cut + 1)};
  }
  auto cut = s.rfind(':');
  if (cut == std::string_view::npos) return {{}, s};
  return {{}, s.substr(cut + 1)};
}

class Reader {
 public:
  Reader(const XMLOptions& options, XMLHandler& handler)
      : options_(options), handler_(handler) {
    // The explicit "UTF-8" overrides whatever encoding the document declares, so expat will not
    // object to another one; OnXMLDecl has to.
    parser_ = options.namespaces ? XML_ParserCreateNS("UTF-8", kSeparator)
                                 : XML_ParserCreate("UTF-8");
    if (parser_ == nullptr) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetXmlDeclHandler(parser_, &Reader::OnXMLDecl);
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::OnDoctype);
    XML_SetEntityDeclHandler(parser_, &Reader::OnEntityDecl);
    XML_SetElementHandler(parser_, &Reader::OnStart, &Reader::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Reader::OnText);
    if (options.namespaces) {
      // Set only in this mode, so pending_decls_ stays empty in the other.
      XML_SetStartNamespaceDeclHandler(parser_, &Reader::OnNamespaceDecl);
    }
  }
  ~Reader() { XML_ParserFree(parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Run(std::string_view content) {
    // XML_Parse takes an int length.
    constexpr std::size_t kChunk = 1 << 28;
    // The body runs at least once, so empty content still reaches expat as a final chunk and is
    // reported as having no root. 600 MiB goes in as 256, 256 and 88 MiB, with only the third
    // marked last.
    do {
      std::size_t n = std::min(content.size(), kChunk);
      bool last = n == content.size();
      auto status = XML_Parse(parser_, content.data(), static_cast<int>(n),
                              last ? XML_TRUE : XML_FALSE);
      // Must come before the status check: a stopped parser also returns an error status, and its
      // "parsing aborted" would hide the real cause.
      if (failure_) std::rethrow_exception(failure_);
      if (status != XML_STATUS_OK) {
        throw core::Error(
            ErrXMLSyntax,
            fmt::format("XML syntax error on line {}: {}",
                        XML_GetCurrentLineNumber(parser_),
                        XML_ErrorString(XML_GetErrorCode(parser_))));
      }
      content.remove_prefix(n);
    } while (!content.empty());
  }

 private:
  static Reader* Self(void* data) { return static_cast<Reader*>(data); }

  void Fail(std::exception_ptr e) {
    // The first failure wins; a later one is usually just its consequence. XML_FALSE makes the
    // stop final rather than a resumable pause.
    if (!failure_) failure_ = std::move(e);
    XML_StopParser(parser_, XML_FALSE);
  }

  void Refuse(std::string_view what) {
    Fail(std::make_exception_ptr(core::Error(
        ErrXMLSyntax, fmt::format("XML syntax error on line {}: {}",
                                  XML_GetCurrentLineNumber(parser_), what))));
  }

  static void OnXMLDecl(void* data, const XML_Char*, const XML_Char* encoding,
                        int) {
    auto* r = Self(data);
    // A declaration without an encoding is accepted, as XML then defaults to UTF-8.
    if (r->failure_ || encoding == nullptr) return;
    if (!core::EqualFoldASCII(encoding, "utf-8")) {
      r->Refuse(fmt::format("encoding \"{}\" is not supported, only UTF-8",
                            encoding));
    }
  }

  static void OnDoctype(void* data, const XML_Char*, const XML_Char*,
                        const XML_Char*, int) {
    auto* r = Self(data);
    // Expat calls this before it reads the internal subset, so the refusal precedes any
    // declaration inside it.
    if (!r->failure_) r->Refuse("document type declaration not allowed");
  }

  static void OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*,
                           int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
    auto* r = Self(data);
    if (!r->failure_) r->Refuse("entity declaration not allowed");
  }

  static void OnNamespaceDecl(void* data, const XML_Char* prefix,
                              const XML_Char* uri) {
    auto* r = Self(data);
    if (r->failure_) return;
    // Expat reports declarations before the start tag that carries them, so they wait here for
    // OnStart. A null prefix is the default namespace, a null URI its removal: xmlns="urn:b" is
    // kept as {"xmlns", "urn:b"}.
    r->pending_decls_.emplace_back(prefix ? prefix : "xmlns", uri ? uri : "");
  }

  static void OnStart(void* data, const XML_Char* name,
                      const XML_Char** attrs) {
    auto* r = Self(data);
    if (r->failure_) return;
    // depth_ still counts only the ancestors here. With max_depth 2 the root (0) and its child (1)
    // pass and a grandchild (2) is refused; a limit of 0 refuses even the root, unlike
    // max_elements.
    if (r->depth_ >= r->options_.max_depth) {
      r->Refuse(fmt::format("element nesting deeper than {} levels",
                            r->options_.max_depth));
      return;
    }
    if (r->options_.max_elements != 0 &&
        r->elements_ >= r->options_.max_elements) {
      r->Refuse(
          fmt::format("more than {} elements", r->options_.max_elements));
      return;
    }
    ++r->depth_;
    ++r->elements_;
    bool ns = r->options_.namespaces;
    r->attrs_.clear();
    for (const auto& [prefix, uri] : r->pending_decls_) {
      r->attrs_.push_back({{kXMLNSNamespace, prefix}, uri});
    }
    // Expat passes names and values alternately, ended by a null name.
    for (const XML_Char** a = attrs; *a != nullptr; a += 2) {
      r->attrs_.push_back({SplitName(a[0], ns), a[1]});
    }
    try {
      r->handler_.StartElement(SplitName(name, ns), r->attrs_);
    } catch (...) {
      r->Fail(std::current_exception());
    }
    // Not earlier: the attribute views given to the handler point into these strings. Left
    // uncleared, they would be reported again on the next element.
    r->pending_decls_.clear();
  }

  static void OnEnd(void* data, const XML_Char*) {
    auto* r = Self(data);
    if (r->failure_) return;
    // Cannot go below zero, because expat rejects an end tag without a matching start.
    --r->depth_;
    try {
      r->handler_.EndElement();
    } catch (...) {
      r->Fail(std::current_exception());
    }
  }

  static void OnText(void* data, const XML_Char* s, int len) {
    auto* r = Self(data);
    if (r->failure_) return;
    try {
      // Expat's text has no terminating NUL, so the length must go with it.
      r->handler_.Text(std::string_view(s, static_cast<std::size_t>(len)));
    } catch (...) {
      r->Fail(std::current_exception());
    }
  }

  const XMLOptions& options_;
  XMLHandler& handler_;
  XML_Parser parser_;
  int depth_ = 0;
  std::size_t elements_ = 0;
  std::exception_ptr failure_;
  std::vector<XMLAttr> attrs_;
  std::vector<std::pair<std::string, std::string>> pending_decls_;
};

}  // namespace

void ParseXML(std::string_view content, const XMLOptions& options,
              XMLHandler& handler) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (content.starts_with(kBOM)) {
    content.remove_prefix(kBOM.size());
    // Expat would silently skip a second mark too; after the first it is
    // character data before the root.
    if (content.starts_with(kBOM)) {
      throw core::Error(ErrXMLSyntax,
                        "XML syntax error on line 1: not well-formed "
                        "(invalid token)");
    }
  }
  Reader reader(options, handler);
  reader.Run(content);
}

}  // namespace pcces
