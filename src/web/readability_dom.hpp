// A small editable document tree for the article reader. gumbo parses HTML the
// way browsers do but gives a tree that cannot be changed; the extractor moves,
// renames and removes elements freely, so the parse is copied into this one.
//
// Nodes live in their Document's arena and are never freed one by one: a node
// taken out of the tree stays valid (its parent is null) until the Document
// dies. Every walk here is a loop, never a recursion, so a page of thousands of
// nested elements cannot exhaust the stack. One Document belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace readability {

struct Node {
  enum class Kind : unsigned char { Document, Element, Text, Comment };

  Kind kind = Kind::Element;
  std::string tag;   // element name, lower case (an svg or math element keeps its own)
  std::string text;  // character data of a text or comment node
  std::vector<std::pair<std::string, std::string>> attrs;

  Node* parent = nullptr;
  Node* first = nullptr;
  Node* last = nullptr;
  Node* prev = nullptr;
  Node* next = nullptr;

  // The extractor's score of this element, once it has one.
  std::optional<double> score;
  // Whether the extractor judged this table as data rather than layout.
  bool data_table = false;

  bool element() const { return kind == Kind::Element; }
  bool is(std::string_view name) const { return kind == Kind::Element && tag == name; }
  // The attribute's value, or null when absent.
  const std::string* attr(std::string_view name) const;
  // The value, or "" when absent.
  std::string_view attr_or_empty(std::string_view name) const;
  void set_attr(std::string_view name, std::string value);
  void remove_attr(std::string_view name);

  Node* first_element() const;
  Node* next_element() const;
  size_t element_children() const;
};

class Document {
 public:
  Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Node* root() const { return root_; }
  Node* create_element(std::string tag);
  Node* create_text(std::string text);
  // A copy of `node` and everything below it, not yet in the tree.
  Node* clone(const Node* node);

  // The <html>, <head> and <body> elements, or null.
  Node* html() const;
  Node* head() const;
  Node* body() const;

 private:
  std::deque<Node> nodes_;
  Node* root_;
};

// Upper bound on the elements gumbo would make of `html`, counted without
// parsing: start tags outside comments, scripts and style sheets. Lets a page
// far over the element limit be refused before its tree is built.
size_t count_start_tags(std::string_view html);

// Parses `html` (UTF-8) as a browser would, into a new Document.
std::unique_ptr<Document> parse_html(std::string_view html);

// Tree edits. `remove` detaches `node` with its descendants; `append` and
// `insert_before` detach `child` first if it is in the tree.
void remove(Node* node);
void append(Node* parent, Node* child);
void insert_before(Node* parent, Node* child, Node* ref);
void replace(Node* old_node, Node* new_node);
// Gives an element another name (the extractor turns divs into paragraphs).
void rename(Node* node, std::string tag);

// Facts measured on a tree go stale when it changes. The edits above call this
// thread's hook with every element whose children changed (a rename: with the
// element's parent); `tree_changed` calls it with null for "anything may have
// changed". One hook per thread; null removes it.
using EditHook = void (*)(const Node* parent);
void set_edit_hook(EditHook hook);
void tree_changed();

// Next node in document order below `root` (null at the end), and the same
// skipping `node`'s own descendants.
Node* following(const Node* node, const Node* root);
Node* following_skip(const Node* node, const Node* root);

// The concatenated text of every text node below `node` (itself for a text node).
std::string text_content(const Node* node);
// Elements named one of `tags` below `node`, in document order (not `node` itself).
std::vector<Node*> elements_by_tag(const Node* node, std::initializer_list<std::string_view> tags);
// Elements below `node` (not itself).
size_t count_elements(const Node* node);

}  // namespace readability
