// The bounded element tree the analysis reads both files into: positions,
// attributes, namespaces and raw texts kept as found.
#pragma once

#include <cstdint>
#include <string>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pcces::diagnostics {

// Hash map keyed by text that is also looked up by string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxElements = 150000;

// Namespaces are interned per tree; 0 is "no namespace". Element local
// names are interned too.
using SpaceID = std::uint32_t;
using NameID = std::uint32_t;

struct Attr {
  SpaceID space;
  std::string local;
  std::string value;
};

struct Node {
  SpaceID space = 0;
  NameID name = 0;
  // Parent's index (the root is its own parent) and the 1-based count of the
  // parent's children of the same namespace and local name up to this one.
  std::uint32_t parent = 0;
  std::uint32_t ordinal = 1;
  std::vector<Attr> attrs;
  // All character data directly inside the element, raw.
  std::string text;
  std::vector<std::uint32_t> children;
};

struct Tree {
  std::vector<std::string> spaces{""};
  std::vector<std::string> names;
  std::vector<Node> nodes;  // nodes[0] is the root

  const Node& Root() const { return nodes[0]; }
  const Node& At(std::uint32_t i) const { return nodes[i]; }
  const std::string& Local(const Node& n) const { return names[n.name]; }
  // The id of a namespace URI, or none when the tree never uses it.
  bool FindSpace(std::string_view uri, SpaceID& id) const;
  // "/ETenderSheet[1]/DetailList[1]/PayItem[2]": local names only.
  std::string Position(std::uint32_t index) const;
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
