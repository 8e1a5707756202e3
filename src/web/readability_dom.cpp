// The article reader's document tree; see readability_dom.hpp.
#include "web/readability_dom.hpp"

#include <gumbo.h>

#include <algorithm>
#include <utility>

#include "base/util.hpp"

namespace readability {

// Builds and edits a tree of nodes joined by raw pointers, stored in their Document's deque so
// that an address stays good while more nodes are made. parse_html copies gumbo's output into it
// through the same append that other callers use. The editing functions relink neighbours and tell
// the thread's hook which parent is affected just before they change anything, so the hook still
// sees the old state. Searches and text gathering step through the tree with following, while
// clone and parse_html keep a work list of parents whose children are still to be copied.
const std::string* Node::attr(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return &v;
  return nullptr;
}

std::string_view Node::attr_or_empty(std::string_view name) const {
  const std::string* v = attr(name);
  return v ? std::string_view(*v) : std::string_view();
}

// Overwrites in place when the name exists, so the attribute order holds; the edit hook is not
// told. Adding a name can move the stored strings, which ends the life of pointers and views from
// attr and attr_or_empty.
void Node::set_attr(std::string_view name, std::string value) {
  for (auto& [k, v] : attrs)
    if (k == name) {
      v = std::move(value);
      return;
    }
  attrs.emplace_back(std::string(name), std::move(value));
}

void Node::remove_attr(std::string_view name) {
  std::erase_if(attrs, [name](const auto& a) { return a.first == name; });
}

Node* Node::first_element() const {
  Node* c = first;
  while (c && !c->element()) c = c->next;
  return c;
}

Node* Node::next_element() const {
  Node* c = next;
  while (c && !c->element()) c = c->next;
  return c;
}

size_t Node::element_children() const {
  size_t n = 0;
  for (Node* c = first; c; c = c->next) n += c->element();
  return n;
}

// The root is the first node in the deque. Growing a deque at its end leaves existing elements
// where they are, which the raw links between nodes rely on.
Document::Document() {
  nodes_.emplace_back();
  root_ = &nodes_.back();
  root_->kind = Node::Kind::Document;
}

Node* Document::create_element(std::string tag) {
  Node& n = nodes_.emplace_back();
  n.tag = std::move(tag);
  return &n;
}

Node* Document::create_text(std::string text) {
  Node& n = nodes_.emplace_back();
  n.kind = Node::Kind::Text;
  n.text = std::move(text);
  return &n;
}

// The score is left behind while the data_table mark is carried over. Children are appended in
// order while their parent is handled, so taking work from the back of the list changes only which
// parent is filled next, not the order of siblings.
Node* Document::clone(const Node* node) {
  auto copy_one = [this](const Node* from) {
    Node& n = nodes_.emplace_back();
    n.kind = from->kind;
    n.tag = from->tag;
    n.text = from->text;
    n.attrs = from->attrs;
    n.data_table = from->data_table;
    return &n;
  };
  Node* top = copy_one(node);
  // Pairs of (original, copy) whose children are still to be copied.
  std::vector<std::pair<const Node*, Node*>> todo{{node, top}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    for (const Node* c = from->first; c; c = c->next) {
      Node* copy = copy_one(c);
      append(to, copy);
      if (c->first) todo.emplace_back(c, copy);
    }
  }
  return top;
}

Node* Document::html() const {
  for (Node* c = root_->first; c; c = c->next)
    if (c->is("html")) return c;
  return nullptr;
}

Node* Document::head() const {
  Node* h = html();
  for (Node* c = h ? h->first : nullptr; c; c = c->next)
    if (c->is("head")) return c;
  return nullptr;
}

Node* Document::body() const {
  Node* h = html();
  for (Node* c = h ? h->first : nullptr; c; c = c->next)
    if (c->is("body")) return c;
  return nullptr;
}

namespace {
thread_local EditHook edit_hook = nullptr;

// A null parent is filtered out because the hook reads null as "anything may have changed";
// renaming a detached node must not send that signal.
void edited(const Node* parent) {
  if (edit_hook && parent) edit_hook(parent);
}
}  // namespace

void set_edit_hook(EditHook hook) { edit_hook = hook; }
void tree_changed() {
  if (edit_hook) edit_hook(nullptr);
}

void rename(Node* node, std::string tag) {
  edited(node->parent);
  node->tag = std::move(tag);
}

// Does nothing, and reports nothing, for a node without a parent. Clearing the three links at the
// end is what makes a second call harmless; the node keeps its own children.
void remove(Node* node) {
  Node* p = node->parent;
  if (!p) return;
  edited(p);
  (node->prev ? node->prev->next : p->first) = node->next;
  (node->next ? node->next->prev : p->last) = node->prev;
  node->parent = node->prev = node->next = nullptr;
}

// Detaching comes first because it may change the parent's last child. With children A and B,
// appending A again first leaves B as the last, and A then links behind B. The child must not be
// the parent itself or one of its ancestors, or the links form a loop.
void append(Node* parent, Node* child) {
  remove(child);
  edited(parent);
  child->parent = parent;
  child->prev = parent->last;
  (parent->last ? parent->last->next : parent->first) = child;
  parent->last = child;
}

// A null `ref` means the end of the list. Otherwise `ref` must be a child of `parent` other than
// `child`. The detach has to precede reading ref->prev, since `child` may be that very neighbour.
void insert_before(Node* parent, Node* child, Node* ref) {
  if (!ref) {
    append(parent, child);
    return;
  }
  remove(child);
  edited(parent);
  child->parent = parent;
  child->next = ref;
  child->prev = ref->prev;
  (ref->prev ? ref->prev->next : parent->first) = child;
  ref->prev = child;
}

// Leaves the tree alone when the old node is detached or both are the same. The new node may come
// from inside the old one: it is pulled out first, so a wrapper can be replaced by its own child.
void replace(Node* old_node, Node* new_node) {
  Node* p = old_node->parent;
  if (!p || old_node == new_node) return;
  remove(new_node);
  insert_before(p, new_node, old_node);
  remove(old_node);
}

// Climbs until an ancestor has a next sibling, and stops at `root` before looking at the siblings
// of `root` itself, so a walk cannot leave the subtree.
Node* following_skip(const Node* node, const Node* root) {
  while (node && node != root) {
    if (node->next) return node->next;
    node = node->parent;
  }
  return nullptr;
}

// A loop that removes nodes must fetch the next one beforehand, with following_skip: once
// detached, a node has no sibling or parent to continue from.
Node* following(const Node* node, const Node* root) {
  if (node->first) return node->first;
  return following_skip(node, root);
}

std::string text_content(const Node* node) {
  if (node->kind == Node::Kind::Text) return node->text;
  std::string out;
  for (const Node* n = node->first ? node->first : nullptr; n; n = following(n, node))
    if (n->kind == Node::Kind::Text) out += n->text;
  return out;
}

std::vector<Node*> elements_by_tag(const Node* node, std::initializer_list<std::string_view> tags) {
  std::vector<Node*> out;
  for (Node* n = node->first; n; n = following(n, node))
    if (n->element() && std::find(tags.begin(), tags.end(), n->tag) != tags.end()) out.push_back(n);
  return out;
}

size_t count_elements(const Node* node) {
  size_t count = 0;
  for (const Node* n = node->first; n; n = following(n, node)) count += n->element();
  return count;
}

namespace {

// `word` must be lower case, and `at` must not exceed the length of `s`, or the subtraction wraps
// around.
bool starts_with_ci(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = s[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// For a tag gumbo has no number for, the name is cut out of the source text: <My-Card id=1> gives
// "my-card".
std::string tag_name(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece original = el.original_tag;
  gumbo_tag_from_original_text(&original);
  return util::ascii_lower(std::string_view(original.data, original.length));
}

}  // namespace

size_t count_start_tags(std::string_view html) {
  size_t count = 0;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      const size_t end = html.find("-->", i + 4);
      // An unclosed comment swallows the rest of the page, so nothing after it counts.
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    // Requiring a letter leaves out closing tags, doctypes and a bare "<" in text.
    if (i + 1 < html.size() && ascii_alpha(html[i + 1])) {
      ++count;
      // Script and style text is not markup, however many "<" it holds.
      for (std::string_view raw : {std::string_view("script"), std::string_view("style")}) {
        if (starts_with_ci(html, i + 1, raw)) {
          const std::string closing = "</" + std::string(raw);
          size_t j = i + 1;
          while ((j = html.find("</", j)) != std::string_view::npos && !starts_with_ci(html, j, closing)) j += 2;
          // Continues at the closing tag, or past the end when there is none, which ends the outer
          // loop. For <p>a</p><script>"<b>"</script> the count is 2, as the <b> is jumped over.
          i = j == std::string_view::npos ? html.size() : j;
          break;
        }
      }
    }
    ++i;
  }
  return count;
}

std::unique_ptr<Document> parse_html(std::string_view html) {
  auto doc = std::make_unique<Document>();
  // Parse errors are not wanted, and recording them costs: each keeps a copy
  // of the stack of open elements, so a page of thousands of unclosed
  // elements took seconds to parse.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  // Without a parse result the caller still gets a Document, holding just its root.
  if (!out) return doc;
  std::vector<std::pair<const GumboNode*, Node*>> todo{{out->document, doc->root()}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    const GumboVector* children = nullptr;
    // Template contents sit in the same child list as those of other elements, so they become
    // ordinary children here.
    if (from->type == GUMBO_NODE_DOCUMENT) children = &from->v.document.children;
    else if (from->type == GUMBO_NODE_ELEMENT || from->type == GUMBO_NODE_TEMPLATE) children = &from->v.element.children;
    if (!children) continue;
    for (unsigned i = 0; i < children->length; ++i) {
      const auto* c = static_cast<const GumboNode*>(children->data[i]);
      switch (c->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          Node* el = doc->create_element(tag_name(c->v.element));
          const GumboVector& attrs = c->v.element.attributes;
          el->attrs.reserve(attrs.length);
          for (unsigned a = 0; a < attrs.length; ++a) {
            const auto* at = static_cast<const GumboAttribute*>(attrs.data[a]);
            el->attrs.emplace_back(at->name, at->value);
          }
          append(to, el);
          todo.emplace_back(c, el);
          break;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
          append(to, doc->create_text(c->v.text.text));
          break;
        case GUMBO_NODE_COMMENT: {
          Node* comment = doc->create_text(c->v.text.text);
          comment->kind = Node::Kind::Comment;
          append(to, comment);
          break;
        }
        case GUMBO_NODE_DOCUMENT:
          break;
      }
    }
  }
  // Names, attributes and text have been copied into strings by now, so nothing in the Document
  // points into the memory released here.
  gumbo_destroy_output(&options, out);
  return doc;
}

}  // namespace readability
