/*
 * Builds a flat tree of an XML document for the diagnostics analysis. Parse checks the size, then
 * lets the XML reader drive a TreeBuilder, which appends one node per element and links nodes by
 * index. Names and namespaces are stored once in tables and referred to by number. The builder
 * keeps a stack of open elements to find the parent and to number siblings, and the lookup
 * functions at the end work on the finished tree.
 */
#include "platform/pcces/diagnostics/tree.h"

#include <fmt/format.h>

#include <iterator>
#include <unordered_map>

#include "platform/pcces/diagnostics/analysis.h"
#include "platform/pcces/xmlreader.h"

namespace pcces::diagnostics {
namespace {

using Interned = StringMap<std::uint32_t>;

// Gives each distinct string the index of its entry in table. Map and table must grow together,
// since the next id is taken from the table's size.
std::uint32_t Intern(Interned& ids, std::vector<std::string>& table,
                     std::string_view s) {
  auto it = ids.find(s);
  if (it != ids.end()) return it->second;
  auto id = static_cast<std::uint32_t>(table.size());
  table.emplace_back(s);
  ids.emplace(std::string(s), id);
  return id;
}

class TreeBuilder : public XMLHandler {
 public:
  explicit TreeBuilder(Tree& tree) : tree_(tree) {
    tree_.nodes.reserve(1024);
    // Registers id 0 without adding to tree_.spaces, so the tree must already have that entry at
    // index 0; otherwise the next namespace would get id 0 as well.
    space_ids_.emplace("", 0);
  }

  void StartElement(const XMLName& name,
                    std::span<const XMLAttr> attrs) override {
    // Taken before the node is appended, so it is the new node's own index.
    auto index = static_cast<std::uint32_t>(tree_.nodes.size());
    Node& node = tree_.nodes.emplace_back();
    node.space = Intern(space_ids_, tree_.spaces, name.space);
    node.name = Intern(name_ids_, tree_.names, name.local);
    node.attrs.reserve(attrs.size());
    for (const auto& a : attrs) {
      node.attrs.push_back({Intern(space_ids_, tree_.spaces, a.name.space),
                            std::string(a.name.local), std::string(a.value)});
    }
    if (depth_ == 0) {
      // The root is its own parent, which is the mark Position stops at.
      node.parent = index;
    } else {
      // This reference must not be used after frames_ grows below, as growing can move the frames.
      Frame& parent = frames_[depth_ - 1];
      node.parent = parent.node;
      // Namespace id in the upper 32 bits, name id in the lower: ids 1 and 5 give 4294967301.
      // Siblings are thus numbered from 1 for each namespace and name.
      node.ordinal = parent.Count(
          (static_cast<std::uint64_t>(node.space) << 32) | node.name);
      tree_.nodes[parent.node].children.push_back(index);
    }
    // A frame is added only when a new depth is reached; otherwise the one left by an earlier
    // element is reset and used again.
    if (frames_.size() == depth_) frames_.emplace_back();
    frames_[depth_].Reset(index);
    ++depth_;
  }

  void EndElement() override { --depth_; }

  void Text(std::string_view s) override {
    // Outside the root only white space reaches here; the reader refuses
    // anything else.
    if (depth_ != 0) tree_.nodes[frames_[depth_ - 1].node].text.append(s);
  }

 private:
  // Counts an open element's children per namespace and name: a short list
  // as a rule, a hash map once a parent has many different child names.
  struct Frame {
    std::uint32_t node = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> few;
    std::unordered_map<std::uint64_t, std::uint32_t> many;

    void Reset(std::uint32_t n) {
      node = n;
      few.clear();
      many.clear();
    }
    std::uint32_t Count(std::uint64_t key) {
      // Once the map is in use the short list is no longer updated, so the map must be asked
      // first.
      if (!many.empty()) return ++many[key];
      for (auto& [k, n] : few) {
        if (k == key) return ++n;
      }
      if (few.size() < 16) {
        few.emplace_back(key, 1);
        return 1;
      }
      // Reached by the 17th distinct name: the sixteen counts move over, and the new key starts at
      // 0 in the map and is raised to 1.
      for (const auto& [k, n] : few) many.emplace(k, n);
      return ++many[key];
    }
  };

  Tree& tree_;
  std::vector<Frame> frames_;  // kept across elements to reuse their memory
  std::size_t depth_ = 0;
  Interned space_ids_;
  Interned name_ids_;
};

}  // namespace

// Climbs from the node to the root, then writes the steps in reverse, giving a path such as
// "/ETenderSheet[1]/DetailList[1]/PayItem[1]".
std::string Tree::Position(std::uint32_t index) const {
  std::vector<std::uint32_t> path;
  for (;;) {
    path.push_back(index);
    if (nodes[index].parent == index) break;
    index = nodes[index].parent;
  }
  std::string out;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const Node& n = nodes[*it];
    fmt::format_to(std::back_inserter(out), "/{}[{}]", names[n.name],
                   n.ordinal);
  }
  return out;
}

// On failure id is left as it was, so callers must look at the result first.
bool Tree::FindSpace(std::string_view uri, SpaceID& id) const {
  for (std::size_t i = 0; i < spaces.size(); ++i) {
    if (spaces[i] == uri) {
      id = static_cast<SpaceID>(i);
      return true;
    }
  }
  return false;
}

Tree Parse(std::string_view content) {
  if (content.empty() || content.size() > MaxFileBytes) {
    throw core::Error(ErrInvalid);
  }
  Tree tree;
  TreeBuilder builder(tree);
  XMLOptions options;
  options.namespaces = true;
  options.max_depth = kMaxDepth;
  options.max_elements = kMaxElements;
  try {
    ParseXML(content, options, builder);
  } catch (const core::Error&) {
    // The reader's own error is replaced, so callers see the same kind as for an empty or
    // oversized file.
    throw core::Error(ErrInvalid);
  }
  return tree;
}

// The namespace is ignored and the first match wins. A missing attribute and an empty one both
// give an empty view; the view points into the node.
std::string_view AttrValue(const Node& node, std::string_view local) {
  for (const auto& a : node.attrs) {
    if (a.local == local) return a.value;
  }
  return {};
}

// Picks among the children named local: the first one marked zh-TW, wherever it stands, else the
// first of them, else an empty view. With an "en" child before a "zh-TW" child, the second is
// returned.
std::string_view TextChoice(const Tree& tree, const Node& node,
                            std::string_view local) {
  const Node* first = nullptr;
  for (auto i : node.children) {
    const Node& child = tree.At(i);
    if (tree.Local(child) != local) continue;
    if (AttrValue(child, "language") == "zh-TW") return child.text;
    if (first == nullptr) first = &child;
  }
  return first ? std::string_view(first->text) : std::string_view();
}

}  // namespace pcces::diagnostics
