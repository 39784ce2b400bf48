/*
 * Turns HTML into wrapped plain text. render_html_text first has the raw tags scanned for nesting
 * and gives up before parsing when too many elements may be open at once. Otherwise Gumbo builds a
 * tree, and Renderer walks it, calling enter before a node's children and leave after them. Both
 * feed a TextWriter, which gathers inline text in one buffer and turns it into finished lines at
 * each flush. Renderer keeps the open lists, while the writer keeps indentation, the pending
 * bullet and the pending empty line.
 */
#include "modules/agents/tools/html_text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace korvane::agents::tools {

namespace {

// Far above any page written for people; the parser is still quick at this depth.
constexpr std::size_t kMaxNesting = 2000;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_name_char(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }

// Gives the name in lower case, so DIV and div compare equal, or an empty string when no name
// starts at `at`.
std::string tag_name_at(std::string_view html, std::size_t at) {
  std::string name;
  while (at < html.size() && is_name_char(html[at]))
    name.push_back(quorl::text::ascii_lower(html[at++]));
  return name;
}

// Tags that never stay open, and tags that the parser closes when the same tag (or its kind)
// opens again, so that they never pile up.
const std::unordered_set<std::string_view>& not_nesting() {
  static const std::unordered_set<std::string_view> tags = {
      "area",     "base",     "br",     "col",   "embed", "hr",     "img",      "input",    "link",
      "meta",     "param",    "source", "track", "wbr",   "keygen", "basefont", "bgsound",  "frame",
      "image",    "menuitem", "p",      "li",    "dt",    "dd",     "option",   "optgroup", "tr",
      "td",       "th",       "thead",  "tbody", "tfoot", "rb",     "rt",       "rp",       "rtc",
      "colgroup", "caption",  "html",   "head",  "body",  "a",      "nobr",     "button",   "form",
      "select",   "h1",       "h2",     "h3",    "h4",    "h5",     "h6"};
  return tags;
}

// Elements that an end tag of an element opened before them cannot reach.
bool is_scope_boundary(std::string_view tag) {
  return tag == "table" || tag == "applet" || tag == "marquee" || tag == "object" ||
         tag == "template" || tag == "svg" || tag == "math";
}

// Elements whose content is text up to their own end tag.
bool is_raw_text(std::string_view tag) {
  return tag == "script" || tag == "style" || tag == "textarea" || tag == "title" || tag == "xmp" ||
         tag == "iframe" || tag == "noembed" || tag == "noframes";
}

// Position after the end tag "</tag" (case-insensitive) from `from`, or the end of the text.
std::size_t skip_raw_text(std::string_view html, std::size_t from, std::string_view tag) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    // The whole name is compared, so an end tag for b or for scripts does not end a script. The
    // closing bracket is left unread; the caller's search for the next opening one passes over it.
    if (tag_name_at(html, at + 2) == tag) return at + 2 + tag.size();
  }
  return html.size();
}

// Estimates the depth of the parser's open elements. stack_ holds the open names, while positions_
// and boundaries_ hold indices into it, so all three must change together or a later end tag would
// cut the stack at the wrong place.
class NestingCounter {
 public:
  explicit NestingCounter(std::size_t limit) : limit_(limit) {}

  // False once the open elements exceed the limit.
  bool open(const std::string& tag) {
    if (not_nesting().contains(tag)) return true;
    positions_[tag].push_back(stack_.size());
    if (is_scope_boundary(tag)) boundaries_.push_back(stack_.size());
    stack_.push_back(tag);
    // With a limit of 2, the third nested div makes the size 3 and the answer false.
    return stack_.size() <= limit_;
  }

  // Closes the innermost open element of this name and everything opened inside it. With div, span
  // and b open, an end tag for div takes the stack from 3 to 0.
  void close(const std::string& tag) {
    auto found = positions_.find(tag);
    if (found == positions_.end() || found->second.empty()) return;
    const std::size_t at = found->second.back();
    // A boundary opened after the element shields it. With div at 0 and table at 1, an end tag for
    // div is ignored because 1 > 0, but one for table goes on because 1 > 1 is false.
    if (!boundaries_.empty() && boundaries_.back() > at) return;
    while (stack_.size() > at) {
      const std::string& top = stack_.back();
      // Indices were added in stack order, so the last one under this name belongs to the top.
      // `top` refers into stack_, so stack_ itself is popped last.
      positions_[top].pop_back();
      if (!boundaries_.empty() && boundaries_.back() == stack_.size() - 1) boundaries_.pop_back();
      stack_.pop_back();
    }
  }

 private:
  std::size_t limit_;
  std::vector<std::string> stack_;
  std::unordered_map<std::string, std::vector<std::size_t>> positions_;
  std::vector<std::size_t> boundaries_;
};

// ---- rendering ----

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Collects inline text, wraps it into lines and keeps the gaps between blocks.
class TextWriter {
 public:
  explicit TextWriter(std::size_t width) : width_(width) {}

  // Inline text; runs of white space become one space, none at the start of a line.
  void text(std::string_view text) {
    for (char c : text) {
      if (is_html_space(c)) {
        // Only noted here and written once another character follows, so inline_ never ends in a
        // space and flush can split it at single spaces.
        pending_space_ = true;
        continue;
      }
      if (pending_space_ && !inline_.empty()) inline_.push_back(' ');
      pending_space_ = false;
      inline_.push_back(c);
    }
  }

  void space() { pending_space_ = true; }

  // Ends the current line; a break on an empty line leaves an empty line.
  void line_break() {
    if (inline_.empty()) {
      // A break before any output is dropped. If the item's bullet is still pending, the empty
      // line uses it up and later text gets only the indentation.
      if (!lines_.empty()) emit(bullet_prefix());
    } else {
      flush();
    }
  }

  // Ends the current block; `blank_line` puts an empty line before the next one.
  void end_block(bool blank_line) {
    flush();
    // Remembered rather than written, so several blocks ending together leave one gap, and the end
    // of the document leaves none.
    if (blank_line) blank_pending_ = true;
  }

  // Text kept line for line, after the current indentation.
  void preformatted(std::string_view text) {
    flush();
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
      std::size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
      emit(bullet_prefix() + std::string(line));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  // A list item: its first line starts with `bullet`, the others are indented to match.
  void open_item(std::string bullet) {
    flush();
    indents_.push_back(indent_);
    bullet_ = indent_ + bullet;
    // Counted in characters: "* " adds 2 spaces and "10. " adds 4, so wrapped lines start under
    // the item's text.
    indent_.append(quorl::text::count_code_points(bullet), ' ');
  }

  void close_item() {
    flush();
    // An item without text has not used its bullet; without the reset it would land on the text
    // that follows.
    bullet_.reset();
    if (!indents_.empty()) {
      indent_ = indents_.back();
      indents_.pop_back();
    }
  }

  // The length of the inline text so far and how many times it was flushed, to tell what a
  // span of elements added.
  std::size_t mark() const { return inline_.size(); }
  std::size_t flushes() const { return flushes_; }
  std::string_view since(std::size_t mark) const {
    // A flush empties inline_, so an older mark may lie past its end, where substr would throw
    // without the clamp.
    return std::string_view(inline_).substr(std::min(mark, inline_.size()));
  }

  std::string finish() {
    flush();
    std::string out;
    for (const auto& line : lines_) {
      out += line;
      out.push_back('\n');
    }
    return out;
  }

 private:
  // Hands out the pending bullet once, then the indentation alone. Moving the string out leaves
  // the optional engaged, so it has to be reset explicitly.
  std::string bullet_prefix() {
    if (!bullet_) return indent_;
    std::string prefix = std::move(*bullet_);
    bullet_.reset();
    return prefix;
  }

  void emit(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (blank_pending_ && !lines_.empty() && !lines_.back().empty()) lines_.emplace_back();
    blank_pending_ = false;
    lines_.push_back(std::move(line));
  }

  // Wraps the gathered text, putting as many words on a line as fit. Calls with nothing to write
  // are not counted in flushes_, which Renderer relies on for links.
  void flush() {
    pending_space_ = false;
    if (inline_.empty()) return;
    ++flushes_;
    std::string line = bullet_prefix();
    // The indentation is all spaces, so its byte size is its width. When it reaches the full
    // width, 1 is used instead of letting the unsigned subtraction wrap, and words go one to a
    // line.
    const std::size_t room = width_ > indent_.size() ? width_ - indent_.size() : 1;
    std::size_t used = 0;
    std::size_t start = 0;
    while (start < inline_.size()) {
      std::size_t end = inline_.find(' ', start);
      if (end == std::string::npos) end = inline_.size();
      std::string_view word = std::string_view(inline_).substr(start, end - start);
      const std::size_t length = quorl::text::count_code_points(word);
      // The first word of a line is taken unchecked, so an overlong word is kept whole. With room
      // 8, words of 4 and 3 characters share a line (4 + 1 + 3 = 8), and a following word of 2
      // starts the next.
      if (used > 0 && used + 1 + length > room) {
        emit(std::move(line));
        line = indent_;
        used = 0;
      }
      if (used > 0) {
        line.push_back(' ');
        ++used;
      }
      line.append(word);
      used += length;
      start = end + 1;
    }
    emit(std::move(line));
    inline_.clear();
  }

  std::size_t width_;
  std::vector<std::string> lines_;
  std::string inline_;
  bool pending_space_ = false;
  bool blank_pending_ = false;
  std::string indent_;
  std::vector<std::string> indents_;
  std::optional<std::string> bullet_;
  std::size_t flushes_ = 0;
};

bool is_skipped_tag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_TITLE:
      return true;
    default:
      return false;
  }
}

// Drops all white space, so one search finds both `display: none` and `DISPLAY:NONE`.
std::string squeezed_lower(const char* value) {
  std::string out;
  for (const char* c = value; *c != '\0'; ++c) {
    if (!is_html_space(*c)) out.push_back(quorl::text::ascii_lower(*c));
  }
  return out;
}

bool is_hidden(const GumboElement& element) {
  if (gumbo_get_attribute(&element.attributes, "hidden") != nullptr) return true;
  if (const GumboAttribute* aria = gumbo_get_attribute(&element.attributes, "aria-hidden")) {
    if (squeezed_lower(aria->value) == "true") return true;
  }
  if (const GumboAttribute* style = gumbo_get_attribute(&element.attributes, "style")) {
    const std::string css = squeezed_lower(style->value);
    if (css.find("display:none") != std::string::npos ||
        css.find("visibility:hidden") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// How an element is set apart: not at all, on its own line, or with an empty line too, which is
// left out inside lists.
enum class Block { kNone, kLine, kParagraph };

// Cells are not listed because the cells of a row share a line, and list items are not because
// enter and leave treat them separately. An hr has no text and shows at most as a gap.
Block block_kind(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_FIGURE:
      return Block::kParagraph;
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_BODY:
      return Block::kLine;
    default:
      return Block::kNone;
  }
}

bool is_list(GumboTag tag) { return tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL; }

// Whether a cell has a cell before it in its row.
bool follows_a_cell(const GumboNode* cell) {
  const GumboNode* row = cell->parent;
  if (row == nullptr) return false;
  for (unsigned i = 0; i < cell->index_within_parent && i < row->v.element.children.length; ++i) {
    const auto* sibling = static_cast<const GumboNode*>(row->v.element.children.data[i]);
    if (sibling->type == GUMBO_NODE_ELEMENT &&
        (sibling->v.element.tag == GUMBO_TAG_TD || sibling->v.element.tag == GUMBO_TAG_TH)) {
      return true;
    }
  }
  return false;
}

// The text of a subtree as written, line breaks for <br>; for <pre>.
std::string raw_text(const GumboNode* root) {
  std::string out;
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out += node->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT: {
        const GumboElement& element = node->v.element;
        if (element.tag == GUMBO_TAG_BR) out.push_back('\n');
        if (is_skipped_tag(element.tag) || is_hidden(element)) break;
        // Pushed last to first, so the first child is popped first and the text keeps document
        // order.
        for (unsigned i = element.children.length; i > 0; --i) {
          pending.push_back(static_cast<const GumboNode*>(element.children.data[i - 1]));
        }
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// A link target worth showing next to its text.
std::optional<std::string> shown_target(const GumboElement& link) {
  const GumboAttribute* href = gumbo_get_attribute(&link.attributes, "href");
  if (href == nullptr) return std::nullopt;
  std::string_view target = href->value;
  while (!target.empty() && is_html_space(target.front())) target.remove_prefix(1);
  while (!target.empty() && is_html_space(target.back())) target.remove_suffix(1);
  std::string lower;
  // "javascript:" is 11 characters long, so that much in lower case is enough for the prefix test;
  // the returned target keeps its own case.
  for (char c : target.substr(0, 11)) lower.push_back(quorl::text::ascii_lower(c));
  if (target.empty() || target.front() == '#' || lower.starts_with("javascript:")) {
    return std::nullopt;
  }
  return std::string(target);
}

// Walks the tree depth first with its own stack instead of recursion. leave runs only for nodes
// that enter accepted, so when enter opens an item or a list it must return true, or the item or
// list would never be closed.
class Renderer {
 public:
  explicit Renderer(std::size_t width) : out_(width) {}

  std::string render(const GumboNode* root) {
    std::vector<Frame> stack;
    if (enter(root)) stack.push_back(frame_for(root));
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const GumboVector& children = children_of(frame.node);
      if (frame.next < children.length) {
        // `next` is advanced before the push below, which may move the frames in memory and leave
        // `frame` dangling; it is not used after that.
        const auto* child = static_cast<const GumboNode*>(children.data[frame.next++]);
        if (enter(child)) stack.push_back(frame_for(child));
        continue;
      }
      leave(frame);
      stack.pop_back();
    }
    return out_.finish();
  }

 private:
  // A node whose children are being visited, and where the writer stood when it began.
  struct Frame {
    const GumboNode* node;
    unsigned next;
    std::size_t mark;
    std::size_t flushes;
  };

  struct ListState {
    bool ordered;
    long next;
  };

  static const GumboVector& children_of(const GumboNode* node) {
    return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  }

  Frame frame_for(const GumboNode* node) const {
    return Frame{node, 0, out_.mark(), out_.flushes()};
  }

  // Handles the start of `node`; true when its children are to be visited.
  bool enter(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_DOCUMENT:
        return true;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
        out_.text(node->v.text.text);
        return false;
      case GUMBO_NODE_WHITESPACE:
        out_.space();
        return false;
      case GUMBO_NODE_ELEMENT:
        break;
      default:
        return false;
    }
    const GumboElement& element = node->v.element;
    const GumboTag tag = element.tag;
    // Tested before anything is written, so a hidden list item neither shows a bullet nor uses up
    // a number.
    if (is_skipped_tag(tag) || is_hidden(element)) return false;
    switch (tag) {
      case GUMBO_TAG_BR:
        out_.line_break();
        return false;
      case GUMBO_TAG_PRE:
        out_.end_block(true);
        out_.preformatted(raw_text(node));
        // raw_text has already taken the children, so they are not visited and leave does not run;
        // this call ends the block in its place.
        out_.end_block(true);
        return false;
      case GUMBO_TAG_LI:
        open_item();
        return true;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (follows_a_cell(node)) out_.text(" | ");
        return true;
      default:
        break;
    }
    const Block block = block_kind(tag);
    // A list inside a list item follows its item's text without a gap.
    if (block != Block::kNone) out_.end_block(block == Block::kParagraph && lists_.empty());
    // Pushed after the gap is decided, so an outermost list still gets its empty line; leave pops
    // first for the same reason.
    if (is_list(tag)) lists_.push_back({tag == GUMBO_TAG_OL, list_start(element)});
    return true;
  }

  void leave(const Frame& frame) {
    const GumboNode* node = frame.node;
    if (node->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& element = node->v.element;
    if (element.tag == GUMBO_TAG_LI) {
      out_.close_item();
      return;
    }
    if (element.tag == GUMBO_TAG_A) {
      show_link_target(element, frame.mark, frame.flushes);
      return;
    }
    if (is_list(element.tag) && !lists_.empty()) lists_.pop_back();
    const Block block = block_kind(element.tag);
    if (block != Block::kNone) out_.end_block(block == Block::kParagraph && lists_.empty());
  }

  static long list_start(const GumboElement& list) {
    const GumboAttribute* start = gumbo_get_attribute(&list.attributes, "start");
    if (start == nullptr) return 1;
    char* end = nullptr;
    const long value = std::strtol(start->value, &end, 10);
    // The whole value must be a number within the bounds: "5" gives 5, while "5a", an empty value
    // and 5000000 give 1. The bounds also catch the extreme values strtol returns on overflow.
    return end != start->value && *end == '\0' && value > -1000000 && value < 1000000 ? value : 1;
  }

  void open_item() {
    if (lists_.empty() || !lists_.back().ordered) {
      out_.open_item("* ");
    } else {
      // Uses the number, then advances it: a list starting at 9 gives "9. " and then "10. ".
      // Unordered items above leave the counter alone.
      out_.open_item(std::to_string(lists_.back().next++) + ". ");
    }
  }

  void show_link_target(const GumboElement& link, std::size_t mark, std::size_t flushes) {
    auto target = shown_target(link);
    if (!target) return;
    // Equal counts mean the link's text is still in the buffer after the mark and can be compared.
    // If a line was ended inside the link, the target is shown without comparing.
    if (out_.flushes() == flushes) {
      std::string_view text = out_.since(mark);
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      // A link to a.html that reads a.html stays as it is, while one that reads Home becomes "Home
      // (a.html)". The space stripped above separates the link from the word before it and was
      // written after the mark.
      if (text == *target) return;
    }
    out_.text(" (");
    out_.text(*target);
    out_.text(")");
  }

  TextWriter out_;
  std::vector<ListState> lists_;
};

}  // namespace

bool nesting_may_exceed(std::string_view html, std::size_t limit) {
  NestingCounter counter(limit);
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    // Tags inside a comment are not counted; a comment without an end takes the rest of the input.
    if (html.substr(at, 4) == "<!--") {
      const std::size_t end = html.find("-->", at + 4);
      at = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (at + 1 < html.size() && html[at + 1] == '/') {
      const std::string tag = tag_name_at(html, at + 2);
      at += 2;
      if (!tag.empty()) counter.close(tag);
      continue;
    }
    if (at + 1 < html.size() && is_ascii_alpha(html[at + 1])) {
      const std::string tag = tag_name_at(html, at + 1);
      at += 1 + tag.size();
      if (tag == "plaintext") break;
      if (is_raw_text(tag)) {
        // Its content and its end tag are passed over together; it never holds elements.
        const std::size_t close = html.find('>', at);
        if (close == std::string_view::npos) break;
        at = skip_raw_text(html, close + 1, tag);
        continue;
      }
      if (!counter.open(tag)) return true;
      continue;
    }
    // A bracket that starts no tag, as in `a < b` or a doctype, is stepped over so the search can
    // advance.
    ++at;
  }
  return false;
}

std::optional<std::string> render_html_text(std::string_view html, std::size_t width) {
  if (nesting_may_exceed(html, kMaxNesting)) return std::nullopt;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // recording every parse error costs more than the parse
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr) return std::nullopt;
  // The result is a string of its own, so the tree can be freed right after the walk, but not
  // before it.
  std::string text = Renderer(width).render(output->document);
  gumbo_destroy_output(&options, output);
  return text;
}

}  // namespace korvane::agents::tools
