// The bounded element tree the analysis reads both files into: positions,
// attributes, namespaces and raw texts kept as found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pcces::diagnostics {

inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxElements = 150000;

// Namespaces are interned per tree; 0 is "no namespace".
using SpaceID = std::uint32_t;

struct Attr {
  SpaceID space;
  std::string local;
  std::string value;
};

struct Node {
  SpaceID space = 0;
  std::string local;
  std::vector<Attr> attrs;
  // All character data directly inside the element, raw.
  std::string text;
  std::vector<std::uint32_t> children;
  std::string position;
};

struct Tree {
  std::vector<std::string> spaces{""};
  std::vector<Node> nodes;  // nodes[0] is the root

  const Node& Root() const { return nodes[0]; }
  const Node& At(std::uint32_t i) const { return nodes[i]; }
  std::string_view Space(SpaceID id) const { return spaces[id]; }
  // The id of a namespace URI, or none when the tree never uses it.
  bool FindSpace(std::string_view uri, SpaceID& id) const;
};

// Reads one file: 1 to MaxFileBytes bytes, a leading byte-order mark
// skipped, strict namespace-aware XML, no directive, at most kMaxDepth levels
// and kMaxElements elements. Throws ErrInvalid.
Tree Parse(std::string_view content);

// First attribute with this local name, whatever its namespace; empty when
// none.
std::string_view AttrValue(const Node& node, std::string_view local);

// Raw text of the first child with this local name whose "language" is
// exactly "zh-TW", else of the first child with the name; empty when none.
std::string_view TextChoice(const Tree& tree, const Node& node,
                            std::string_view local);

}  // namespace pcces::diagnostics
