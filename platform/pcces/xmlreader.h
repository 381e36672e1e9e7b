// A strict streaming XML reader over expat for PCCES files: UTF-8 only, no
// document type declaration (so no DTD is ever loaded and no declared entity
// expanded), bounded nesting and element count, and no recursion, so a deep
// or hostile document costs bounded stack, memory and time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "internal/platform/core/error.h"

namespace pcces {

// Every refusal of the reader carries this kind; its text names the cause and
// the line.
inline const core::ErrorKind ErrXMLSyntax{"XML syntax error"};

// Namespace given to namespace declarations when they are reported as
// attributes.
inline constexpr std::string_view kXMLNSNamespace =
    "http://www.w3.org/2000/xmlns/";

struct XMLName {
  std::string_view space;  // namespace URI; empty when none or not resolved
  std::string_view local;
};

struct XMLAttr {
  XMLName name;
  std::string_view value;
};

// Receives the document's events. The views are valid only during the call.
// A handler may throw; the reader stops and passes the exception on.
class XMLHandler {
 public:
  virtual ~XMLHandler() = default;
  virtual void StartElement(const XMLName& name,
                            std::span<const XMLAttr> attrs) = 0;
  virtual void EndElement() = 0;
  // Character data directly inside the innermost open element (CDATA and
  // decoded references included); may arrive in several pieces.
  virtual void Text(std::string_view text) = 0;
};

struct XMLOptions {
  // Resolve prefixes to namespace URIs (strict: an unbound prefix is an
  // error) and report namespace declarations as attributes in
  // kXMLNSNamespace, before the element's own attributes. Otherwise names
  // are reported by their local part (after the last ':'), without a
  // namespace.
  bool namespaces = false;
  // Deepest element accepted, the root being at depth 1.
  int max_depth = 0;
  // Most elements accepted in the document; 0 for no limit.
  std::size_t max_elements = 0;
};

// Parses the whole content, skipping a leading UTF-8 byte-order mark.
// Throws core::Error of kind ErrXMLSyntax for a malformed document, a
// declared encoding other than UTF-8, a document type declaration, or a
// limit exceeded; exceptions of the handler pass through unchanged.
void ParseXML(std::string_view content, const XMLOptions& options,
              XMLHandler& handler);

}  // namespace pcces
