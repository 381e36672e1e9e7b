#include "platform/pcces/diagnostics/tree.h"

#include <fmt/format.h>

#include <unordered_map>

#include "platform/pcces/diagnostics/analysis.h"
#include "platform/pcces/xmlreader.h"

namespace pcces::diagnostics {
namespace {

class TreeBuilder : public XMLHandler {
 public:
  explicit TreeBuilder(Tree& tree) : tree_(tree) {
    tree_.nodes.reserve(1024);
  }

  void StartElement(const XMLName& name,
                    std::span<const XMLAttr> attrs) override {
    auto index = static_cast<std::uint32_t>(tree_.nodes.size());
    Node& node = tree_.nodes.emplace_back();
    node.space = Intern(name.space);
    node.local = std::string(name.local);
    node.attrs.reserve(attrs.size());
    for (const auto& a : attrs) {
      node.attrs.push_back(
          {Intern(a.name.space), std::string(a.name.local), std::string(a.value)});
    }
    if (open_.empty()) {
      node.position = fmt::format("/{}[1]", node.local);
    } else {
      std::uint32_t parent = open_.back();
      // Same-name siblings are counted per parent, namespace and local name.
      count_key_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
      count_key_.append(reinterpret_cast<const char*>(&node.space),
                        sizeof node.space);
      count_key_.append(node.local);
      int n = ++counts_[count_key_];
      Node& p = tree_.nodes[parent];
      p.children.push_back(index);
      node.position = fmt::format("{}/{}[{}]", p.position, node.local, n);
    }
    open_.push_back(index);
  }

  void EndElement() override { open_.pop_back(); }

  void Text(std::string_view s) override {
    // Outside the root only white space reaches here; the reader refuses
    // anything else.
    if (!open_.empty()) tree_.nodes[open_.back()].text.append(s);
  }

 private:
  SpaceID Intern(std::string_view uri) {
    if (uri.empty()) return 0;
    auto it = space_ids_.find(std::string(uri));
    if (it != space_ids_.end()) return it->second;
    auto id = static_cast<SpaceID>(tree_.spaces.size());
    tree_.spaces.emplace_back(uri);
    space_ids_.emplace(std::string(uri), id);
    return id;
  }

  Tree& tree_;
  std::vector<std::uint32_t> open_;
  std::unordered_map<std::string, SpaceID> space_ids_;
  std::unordered_map<std::string, int> counts_;
  std::string count_key_;
};

}  // namespace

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
    throw core::Error(ErrInvalid);
  }
  return tree;
}

std::string_view AttrValue(const Node& node, std::string_view local) {
  for (const auto& a : node.attrs) {
    if (a.local == local) return a.value;
  }
  return {};
}

std::string_view TextChoice(const Tree& tree, const Node& node,
                            std::string_view local) {
  const Node* first = nullptr;
  for (auto i : node.children) {
    const Node& child = tree.At(i);
    if (child.local != local) continue;
    if (AttrValue(child, "language") == "zh-TW") return child.text;
    if (first == nullptr) first = &child;
  }
  return first ? std::string_view(first->text) : std::string_view();
}

}  // namespace pcces::diagnostics
