// The context pass: follows the HTML (and the script and style code) of the template text to
// pick each placeholder's escaper, refuse placeholders where no escaper is safe, and strip the
// template's own HTML, script and style comments.
#include <string>
#include <string_view>

#include "views/template_internal.h"

namespace velto::views::internal {
namespace {

// Says how the next byte of text is read. A start tag normally runs Text, TagName, Tag, AttrName,
// BeforeValue, AttrValue and back to Tag; at '>' EnterContent picks the content state from the
// element. Scan makes these moves for text, while AtAction and Placeholder handle the actions
// between two texts.
enum class State : uint8_t {
  Text,         // element content
  LtSeen,       // a '<' (or "</", "<!", "<!-") ended the text: a tag name may follow
  TagName,      // inside "<name"
  EndTag,       // inside "</name ...>"
  Tag,          // inside a start tag, where an attribute name may begin
  AttrName,     // inside an attribute name
  BeforeValue,  // after "name="
  AttrValue,    // inside an attribute value
  Comment,      // inside "<!-- ... -->"
  Decl,         // inside "<!...>" or "<?...>"
  RcData,       // inside <textarea> or <title>
  Script,       // inside <script>
  Style,        // inside <style>
};

enum class Elem : uint8_t { Normal, Script, Style, Textarea, Title };
enum class Attr : uint8_t { Normal, Url, Event, Style, Unsupported };
enum class Quote : uint8_t { None, Double, Single };
// Start lasts until the first byte that is not white space; a literal '?' or '#' leads to Query.
// Unknown follows a value placed at the start, because that value may itself have held a '?'.
enum class UrlPart : uint8_t { Start, Path, Query, Unknown };
// Single, Double and Template are string kinds, but placeholders are accepted only in the first
// two. RegexClass is kept apart from Regex because a '/' between square brackets does not end the
// expression.
enum class Js : uint8_t {
  Code,
  Single,
  Double,
  Template,
  Regex,
  RegexClass,
  LineComment,
  BlockComment
};
enum class Css : uint8_t { Code, Single, Double, Comment };

// A plain value that Visit copies, so that each branch is walked from the same start. Fields that
// do not belong to the current state may be stale: after "</script>" `elem` is still Script while
// the state is Text. Read a field only in the states that set it.
struct Ctx {
  State state = State::Text;
  Elem elem = Elem::Normal;  // the element whose tag or content this is
  Attr attr = Attr::Normal;
  Quote quote = Quote::None;
  UrlPart url = UrlPart::Start;
  Js js = Js::Code;
  Css css = Css::Code;
  bool jsDivNext = false;      // in script code, a '/' would be division (not a regex)
  bool escapePending = false;  // a backslash inside a script or style string
  bool commentHadNewline = false;
  bool nameCut = false;  // an action just ended an attribute name
  std::string attrName;  // for messages; also the buffer of the name being read
  std::string tagName;   // the buffer of the tag name being read
  std::string jsWord;    // the identifier or keyword being read in script code
  char jsRunChar = 0;    // a run of '+' or '-' in script code, and its length
  int jsRun = 0;

  // Equal when everything that decides what follows is equal; buffers that an action resets
  // and fields that the state makes irrelevant are left out.
  bool operator==(const Ctx& o) const {
    if (state != o.state) return false;
    switch (state) {
      // `elem` counts here because the coming '>' uses it to choose the content state; two
      // branches that opened different elements must not be taken as equal.
      case State::Tag:
        return elem == o.elem && nameCut == o.nameCut;
      case State::AttrName:
      case State::BeforeValue:
        return elem == o.elem && attr == o.attr && attrName == o.attrName;
      case State::AttrValue:
        return elem == o.elem && attr == o.attr && attrName == o.attrName && quote == o.quote &&
               (attr != Attr::Url || url == o.url);
      case State::RcData:
        return elem == o.elem;
      // `jsDivNext` matters only in code, since closing a literal sets it anew. `jsWord` and the
      // run of signs are left out because AtAction clears them before contexts are compared.
      case State::Script:
        return js == o.js && escapePending == o.escapePending &&
               (js != Js::Code || jsDivNext == o.jsDivNext);
      case State::Style:
        return css == o.css && escapePending == o.escapePending;
      default:
        return true;
    }
  }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The dot belongs to a word so that a property named like a keyword is not taken for one: "a.in /
// 2" collects "a.in", which is no keyword, and the '/' divides. Bytes from 0x80 up keep UTF-8
// identifiers in one piece.
bool IsJsWordChar(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Only `s` is lowered, so `prefix` must already be in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Keywords after which a '/' starts a regular expression.
bool IsRegexKeyword(std::string_view w) {
  for (std::string_view k : {"break", "case", "continue", "delete", "do", "else", "finally", "in",
                             "instanceof", "return", "throw", "try", "typeof", "void"}) {
    if (w == k) return true;
  }
  return false;
}

// Expects a lower-case name, which Scan ensures by lowering each byte as it collects the tag name.
Elem ElemOf(std::string_view tag) {
  if (tag == "script") return Elem::Script;
  if (tag == "style") return Elem::Style;
  if (tag == "textarea") return Elem::Textarea;
  if (tag == "title") return Elem::Title;
  return Elem::Normal;
}

// The strings stop before the '>' because an end tag may carry blanks or a '/' after its name;
// AtEndTag checks the byte that follows.
std::string_view EndTagOf(Elem e) {
  switch (e) {
    case Elem::Script:
      return "</script";
    case Elem::Style:
      return "</style";
    case Elem::Textarea:
      return "</textarea";
    case Elem::Title:
      return "</title";
    case Elem::Normal:
      break;
  }
  return "";
}

// Expects a lower-case name. A "data-" or namespace prefix is dropped first, so "data-src" is
// classed as "src" and "xlink:href" as "href"; an "xmlns:" name is a URL as it stands. The order
// of the tests below matters, because the first match decides.
Attr AttrOf(std::string_view name) {
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return Attr::Url;
    name.remove_prefix(colon + 1);
  }
  if (name.starts_with("on")) return Attr::Event;
  if (name == "style") return Attr::Style;
  // Must come before the substring test below, which would find "src" in both names and class them
  // as ordinary URLs.
  if (name == "srcdoc" || name == "srcset") return Attr::Unsupported;
  for (std::string_view u :
       {"action", "archive", "background", "cite", "classid", "codebase", "data", "formaction",
        "href", "icon", "longdesc", "manifest", "poster", "profile", "src", "usemap", "xmlns"}) {
    if (name == u) return Attr::Url;
  }
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return Attr::Url;
  }
  return Attr::Normal;
}

// Supplies the wording for the error texts. For URL attributes it adds the part of the URL, so
// that two branches ending in the same attribute can still be told apart in a message.
std::string Describe(const Ctx& c) {
  switch (c.state) {
    case State::Text:
      return "element text";
    case State::LtSeen:
    case State::TagName:
      return "a tag name";
    case State::EndTag:
      return "an end tag";
    case State::Tag:
      return "a tag";
    case State::AttrName:
      return "an attribute name";
    case State::BeforeValue:
    case State::AttrValue: {
      std::string d = "the value of attribute \"" + c.attrName + "\"";
      if (c.state == State::AttrValue && c.attr == Attr::Url) {
        switch (c.url) {
          case UrlPart::Start:
            return d + " at the start of the URL";
          case UrlPart::Path:
            return d + " in the URL path";
          case UrlPart::Query:
            return d + " in the URL query";
          case UrlPart::Unknown:
            return d + " after a URL placeholder";
        }
      }
      return d;
    }
    case State::Comment:
      return "an HTML comment";
    case State::Decl:
      return "a markup declaration";
    case State::RcData:
      return c.elem == Elem::Title ? "a title element" : "a textarea element";
    case State::Script:
      switch (c.js) {
        case Js::Single:
        case Js::Double:
          return "a script string";
        case Js::Template:
          return "a script template literal";
        case Js::Regex:
        case Js::RegexClass:
          return "a script regular expression";
        case Js::LineComment:
        case Js::BlockComment:
          return "a script comment";
        case Js::Code:
          break;
      }
      return "script";
    case State::Style:
      return c.css == Css::Comment ? "a style comment" : "a style element";
  }
  return "?";
}

// Walks the node tree in document order and changes it in place: text nodes lose their comments
// and output nodes get their escaper. It keeps a reference to the name, so the string passed in
// must outlive it.
class Escaper_ {
 public:
  explicit Escaper_(const std::string& name) : name_(name) {}

  // `c` is both input and result: each node starts in the context where the one before it ended.
  // The walk stops at the first error.
  Status Walk(Block& block, Ctx& c) {
    for (Node& n : block) {
      Status s = Visit(n, c);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  }

  // LtSeen is accepted because a '<' that ends the template opens no tag and is plain text. Any
  // other open state, such as an unclosed textarea, is an error.
  Status Finish(const Ctx& c, int line) const {
    if (c.state == State::Text || c.state == State::LtSeen) return Status::Ok();
    return Fail(line, "template ends inside " + Describe(c));
  }

  size_t textBytes = 0;
  int lastLine = 1;

 private:
  Status Fail(int line, const std::string& what) const {
    return Error{name_ + ":" + std::to_string(line) + ": " + what};
  }

  Status Visit(Node& n, Ctx& c) {
    lastLine = n.line;
    switch (n.kind) {
      case Node::Kind::Text: {
        std::string out;
        int line = n.line;
        // Scan reads a view of n.text, so the result goes to a separate string and replaces the
        // node's text only after the scan is done.
        Status s = Scan(n.text, c, line, out);
        lastLine = line;
        if (!s.ok()) return s;
        n.text = std::move(out);
        textBytes += n.text.size();
        return Status::Ok();
      }
      case Node::Kind::Output: {
        // Must run before Placeholder, since it refuses states that have no escaper and turns a
        // half-read attribute name into Tag.
        Status s = AtAction(c, n.line);
        if (!s.ok()) return s;
        return Placeholder(n, c);
      }
      case Node::Kind::Set:
        return AtAction(c, n.line);
      case Node::Kind::If: {
        Status s = AtAction(c, n.line);
        if (!s.ok()) return s;
        // Each branch, and the else body even when empty, is walked from a copy of this context,
        // because only one of them runs. All the ends are then folded into `joined`, where the
        // text after the {{end}} starts.
        Ctx start = c;
        Ctx joined = start;
        bool first = true;
        auto merge = [&](const Ctx& end) -> Status {
          if (first) {
            joined = end;
            first = false;
            return Status::Ok();
          }
          if (!Join(joined, end)) {
            return Fail(n.line, "{{if}} branches end in different contexts: " + Describe(joined) +
                                    " and " + Describe(end));
          }
          return Status::Ok();
        };
        for (Branch& b : n.branches) {
          Ctx bc = start;
          s = Walk(b.body, bc);
          if (!s.ok()) return s;
          // The {{else}} or {{end}} that closes a branch is an action too. For a branch holding
          // only "<!-- a" this reports an action inside an HTML comment, and both sides of the
          // merge have had their buffers reset.
          s = AtAction(bc, n.line);
          if (!s.ok()) return s;
          s = merge(bc);
          if (!s.ok()) return s;
        }
        Ctx ec = start;
        s = Walk(n.elseBody, ec);
        if (!s.ok()) return s;
        s = AtAction(ec, n.line);
        if (!s.ok()) return s;
        s = merge(ec);
        if (!s.ok()) return s;
        c = joined;
        return Status::Ok();
      }
      case Node::Kind::Range: {
        Status s = AtAction(c, n.line);
        if (!s.ok()) return s;
        Ctx start = c;
        Ctx bc = start;
        s = Walk(n.body, bc);
        if (!s.ok()) return s;
        s = AtAction(bc, n.line);
        if (!s.ok()) return s;
        // The body may run again right after itself, so its end must equal its start, without the
        // leeway of Join. In "[{{range .L}}"{{.}}",{{end}}]" the comma sets `jsDivNext` back to
        // false, the value it had after '['. A value at the start of a URL is refused in a body
        // that stays in that URL, since the next pass would begin in Unknown.
        if (!(bc == start)) {
          return Fail(n.line, "{{range}} body ends in " + Describe(bc) + ", not where it starts (" +
                                  Describe(start) + ")");
        }
        Ctx ec = start;
        s = Walk(n.elseBody, ec);
        if (!s.ok()) return s;
        s = AtAction(ec, n.line);
        if (!s.ok()) return s;
        // The else body runs in place of the loop, so its end has to fit the loop's end, which
        // here equals the start. Join may loosen `bc`, and that loosened context is what the
        // following text gets.
        if (!Join(bc, ec)) {
          return Fail(n.line, "{{range}} and its {{else}} end in different contexts: " +
                                  Describe(bc) + " and " + Describe(ec));
        }
        c = bc;
        return Status::Ok();
      }
    }
    return Status::Ok();
  }

  // Two contexts where control flow meets: equal ones join; so do ones that differ only in an
  // attribute name cut short by an action (the stricter wins) or in the part of a URL after its
  // start (path, query or unknown join as unknown: the query escaper is safe in all three).
  static bool Join(Ctx& a, const Ctx& b) {
    if (a == b) return true;
    Ctx x = a, y = b;
    // For "<input {{if .X}}disabled{{end}}>" one side was cut inside a name and the empty else was
    // not. The joined context keeps the cut, so a letter right after the {{end}} is still refused.
    x.nameCut = y.nameCut = a.nameCut || b.nameCut;
    if (x.state == State::AttrValue && x.attr == Attr::Url && y.state == State::AttrValue) {
      // Start joins only with Start. In href="{{if .A}}/x{{end}}{{.B}}" one branch ends in Path
      // and the other in Start; .B would need two different escapers, so the template is refused.
      // Branches ending in Path and Query become Unknown.
      if (x.url != y.url && x.url != UrlPart::Start && y.url != UrlPart::Start) {
        x.url = y.url = UrlPart::Unknown;
      }
    }
    if (!(x == y)) return false;
    a = x;
    return true;
  }

  // Checks that an action (of any kind) may stand here, and resets what an action ends.
  Status AtAction(Ctx& c, int line) const {
    switch (c.state) {
      case State::LtSeen:
      case State::TagName:
        return Fail(line, "action inside a tag name");
      case State::EndTag:
        return Fail(line, "action inside an end tag");
      case State::Comment:
        return Fail(line, "action inside an HTML comment");
      case State::Decl:
        return Fail(line, "action inside a markup declaration");
      // The name read so far ends here, without being classified, because the output may go on
      // with other text. `nameCut` makes Scan check the next byte.
      case State::AttrName:
        c.state = State::Tag;
        c.nameCut = true;
        c.attrName.clear();
        break;
      case State::Script:
        if (c.js == Js::LineComment || c.js == Js::BlockComment) {
          return Fail(line, "action inside a script comment");
        }
        if (c.js == Js::Regex || c.js == Js::RegexClass) {
          return Fail(line, "action inside a script regular expression");
        }
        if (c.js == Js::Template) return Fail(line, "action inside a script template literal");
        if (c.escapePending) return Fail(line, "action after a backslash in a script string");
        break;
      case State::Style:
        if (c.css == Css::Comment) return Fail(line, "action inside a style comment");
        if (c.escapePending) return Fail(line, "action after a backslash in a style string");
        break;
      default:
        break;
    }
    // An action parts the script text, so a word or a run of signs does not continue across it.
    // `jsDivNext` is kept and still tells how a '/' after the action is read.
    c.jsWord.clear();
    c.jsRun = 0;
    c.jsRunChar = 0;
    return Status::Ok();
  }

  // Picks the escaper from the context alone. Its caller runs AtAction first, so comments, end
  // tags and half-read names do not get this far.
  Status Placeholder(Node& n, Ctx& c) const {
    switch (c.state) {
      case State::Text:
        n.escaper = Escaper::Html;
        return Status::Ok();
      // The content of these elements is text to the browser, so trusted markup is escaped too;
      // inserted as it is, a "</textarea>" in it would close the element early.
      case State::RcData:
        n.escaper = Escaper::HtmlNoTrust;
        return Status::Ok();
      case State::Tag:
        return Fail(n.line, "placeholder in a tag, where an attribute name is expected");
      case State::BeforeValue:
        return Fail(n.line, "placeholder in an unquoted attribute value");
      case State::AttrValue:
        if (c.quote == Quote::None)
          return Fail(n.line, "placeholder in an unquoted attribute value");
        switch (c.attr) {
          case Attr::Normal:
            n.escaper = Escaper::HtmlNoTrust;
            return Status::Ok();
          case Attr::Url:
            switch (c.url) {
              case UrlPart::Start:
                n.escaper = Escaper::UrlStart;
                // Whatever follows in this attribute can no longer be placed, because the value
                // may have held a '?'. In href="{{.A}}/{{.B}}" .A gets UrlStart and .B gets
                // UrlQuery.
                c.url = UrlPart::Unknown;
                break;
              case UrlPart::Path:
                n.escaper = Escaper::UrlPath;
                break;
              case UrlPart::Query:
              case UrlPart::Unknown:
                n.escaper = Escaper::UrlQuery;
                break;
            }
            return Status::Ok();
          case Attr::Event:
            return Fail(n.line, "placeholder in event handler attribute \"" + c.attrName + "\"");
          case Attr::Style:
            return Fail(n.line, "placeholder in a style attribute");
          case Attr::Unsupported:
            return Fail(n.line, "placeholder in unsupported attribute \"" + c.attrName + "\"");
        }
        return Status::Ok();
      case State::Script:
        if (c.js == Js::Single || c.js == Js::Double) {
          n.escaper = Escaper::JsString;
          return Status::Ok();
        }
        return Fail(n.line, "placeholder in script outside a quoted string");
      case State::Style:
        return Fail(n.line, "placeholder in a style element");
      default:
        return Fail(n.line, "placeholder in " + Describe(c));
    }
  }

  // Enters the content of the element whose start tag just ended.
  static void EnterContent(Ctx& c) {
    switch (c.elem) {
      case Elem::Script:
        c.state = State::Script;
        c.js = Js::Code;
        c.jsDivNext = false;
        break;
      case Elem::Style:
        c.state = State::Style;
        c.css = Css::Code;
        break;
      case Elem::Textarea:
      case Elem::Title:
        c.state = State::RcData;
        break;
      case Elem::Normal:
        c.state = State::Text;
        break;
    }
    c.escapePending = false;
    c.attrName.clear();
  }

  // True when `s` at i holds the end tag of the raw-text element (case-insensitive, followed by
  // a blank, '/', '>' or the end of this text).
  static bool AtEndTag(std::string_view s, size_t i, Elem e) {
    std::string_view tag = EndTagOf(e);
    if (!StartsWithNoCase(s.substr(i), tag)) return false;
    size_t j = i + tag.size();
    // The byte after the name must end it: "</script >" closes the element, "</scripts>" does not.
    return j >= s.size() || IsSpace(s[j]) || s[j] == '/' || s[j] == '>';
  }

  // Copies `s` to `out` without comments and moves `c` and `line` along. Each pass of the loop
  // handles one state step and normally consumes at least one byte; the exception is the first
  // byte of an unquoted value, which changes the state and is then read again.
  Status Scan(std::string_view s, Ctx& c, int& line, std::string& out) const {
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      char ch = s[i];
      // Without this check "hr{{if .A}}ef{{end}}" would be read as two names while the browser
      // sees one, and its class would be wrong. '=' is refused too, since the name in front of it
      // is not known for certain.
      if (c.nameCut) {
        if (!(IsSpace(ch) || ch == '>' || ch == '/')) {
          return Fail(line, "attribute name split by an action");
        }
        c.nameCut = false;
      }
      // Counts just the byte at i. Steps that skip several bytes pass over none that is a line
      // feed after the first, so no line is missed.
      if (ch == '\n') ++line;
      switch (c.state) {
        case State::Text:
        case State::LtSeen: {
          c.state = State::Text;
          if (ch != '<') {
            out.push_back(ch);
            ++i;
            break;
          }
          std::string_view rest = s.substr(i);
          if (rest.starts_with("<!--")) {
            // "<!-->" and "<!--->" are complete (empty) comments.
            if (rest.substr(4).starts_with(">")) {
              i += 5;
            } else if (rest.substr(4).starts_with("->")) {
              i += 6;
            } else {
              c.state = State::Comment;
              i += 4;
            }
            break;
          }
          // The text ends before it is clear what the '<' opens. LtSeen makes AtAction refuse an
          // action at this point.
          if (rest == "<" || rest == "</" || rest == "<!" || rest == "<!-") {
            c.state = State::LtSeen;
            out += rest;
            i = s.size();
            break;
          }
          // `rest` has at least two bytes here, because a lone '<' was handled above. A '<' before
          // anything but a letter, '/', '!' or '?' stays text, as in "1 < 2".
          if (IsAlpha(rest[1])) {
            c.state = State::TagName;
            c.tagName.clear();
          } else if (rest[1] == '/') {
            c.state = State::EndTag;
          } else if (rest[1] == '!' || rest[1] == '?') {
            c.state = State::Decl;
          }
          out.push_back(ch);
          ++i;
          break;
        }
        case State::TagName:
          if (IsSpace(ch) || ch == '/' || ch == '>') {
            // The name is complete only now, so the element is settled before EnterContent can use
            // it.
            c.elem = ElemOf(c.tagName);
            c.state = State::Tag;
            if (ch == '>') EnterContent(c);
          } else {
            c.tagName.push_back(Lower(ch));
          }
          out.push_back(ch);
          ++i;
          break;
        case State::EndTag:
        case State::Decl:
          if (ch == '>') c.state = State::Text;
          out.push_back(ch);
          ++i;
          break;
        case State::Comment:
          if (s.substr(i).starts_with("-->")) {
            c.state = State::Text;
            i += 3;
          } else if (s.substr(i).starts_with("--!>")) {
            c.state = State::Text;
            i += 4;
          } else {
            ++i;
          }
          break;
        case State::Tag:
          if (ch == '>') {
            EnterContent(c);
          } else if (ch == '=') {
            return Fail(line, "'=' without an attribute name in a tag (write name=value)");
          } else if (!IsSpace(ch) && ch != '/') {
            c.state = State::AttrName;
            c.attrName.assign(1, Lower(ch));
          }
          out.push_back(ch);
          ++i;
          break;
        case State::AttrName:
          if (IsSpace(ch) || ch == '/' || ch == '>' || ch == '=') {
            // The name is classified at its end, when it is whole. A name without '=' has no
            // value, so its buffer is cleared; otherwise it is kept for messages and comparisons.
            c.attr = AttrOf(c.attrName);
            c.state = ch == '=' ? State::BeforeValue : State::Tag;
            if (ch != '=') c.attrName.clear();
            if (ch == '>') EnterContent(c);
          } else {
            c.attrName.push_back(Lower(ch));
          }
          out.push_back(ch);
          ++i;
          break;
        case State::BeforeValue:
          if (IsSpace(ch)) {
            out.push_back(ch);
            ++i;
            break;
          }
          // "name=>" has an empty value, and the tag ends here.
          if (ch == '>') {
            EnterContent(c);
            out.push_back(ch);
            ++i;
            break;
          }
          c.state = State::AttrValue;
          c.url = UrlPart::Start;
          if (ch == '"' || ch == '\'') {
            c.quote = ch == '"' ? Quote::Double : Quote::Single;
            out.push_back(ch);
            ++i;
          } else {
            c.quote = Quote::None;  // this byte is the first of the value: read it again
          }
          break;
        case State::AttrValue: {
          // A '/' does not end an unquoted value, so in href=/a/b> the value is "/a/b".
          bool ends = (c.quote == Quote::Double && ch == '"') ||
                      (c.quote == Quote::Single && ch == '\'') ||
                      (c.quote == Quote::None && (IsSpace(ch) || ch == '>'));
          if (ends) {
            c.state = State::Tag;
            c.attrName.clear();
            if (ch == '>') EnterContent(c);
          } else if (c.attr == Attr::Url) {
            if (ch == '?' || ch == '#') {
              c.url = UrlPart::Query;
            } else if (c.url == UrlPart::Start && !IsSpace(ch)) {
              c.url = UrlPart::Path;
            }
          }
          out.push_back(ch);
          ++i;
          break;
        }
        case State::RcData:
          // The '<' is written and the rest of the end tag is read in EndTag, which runs to the
          // '>'. Any other '<' is content.
          if (ch == '<' && AtEndTag(s, i, c.elem)) c.state = State::EndTag;
          out.push_back(ch);
          ++i;
          break;
        case State::Script:
          i = ScanScript(s, i, c, out);
          break;
        case State::Style:
          i = ScanStyle(s, i, c, out);
          break;
      }
    }
    return Status::Ok();
  }

  // One step in script content; returns the next index.
  static size_t ScanScript(std::string_view s, size_t i, Ctx& c, std::string& out) {
    char ch = s[i];
    // Tested ahead of the script states because the HTML parser ends the element at this tag even
    // in the middle of a string or comment.
    if (ch == '<' && AtEndTag(s, i, Elem::Script)) {
      c.state = State::EndTag;
      c.js = Js::Code;
      c.escapePending = false;
      out.push_back(ch);
      return i + 1;
    }
    switch (c.js) {
      case Js::Code: {
        char next = i + 1 < s.size() ? s[i + 1] : '\0';
        // "//" can only be a comment, since a regular expression cannot be empty, so this is
        // decided before `jsDivNext` is asked. Returning i + 2 without writing drops both bytes.
        if (ch == '/' && next == '/') {
          c.js = Js::LineComment;
          return i + 2;
        }
        if (ch == '/' && next == '*') {
          c.js = Js::BlockComment;
          c.commentHadNewline = false;
          return i + 2;
        }
        out.push_back(ch);
        if (IsSpace(ch)) {
          c.jsWord.clear();
          c.jsRun = 0;
          return i + 1;
        }
        if (IsJsWordChar(ch)) {
          c.jsWord.push_back(ch);
          // Set again for each byte, so it is right when the word ends: "retur" would divide,
          // "return" expects an expression. The blank after a word clears `jsWord` but keeps this
          // answer.
          c.jsDivNext = !IsRegexKeyword(c.jsWord);
          c.jsRun = 0;
          return i + 1;
        }
        c.jsWord.clear();
        if (ch == '+' || ch == '-') {
          c.jsRun = ch == c.jsRunChar ? c.jsRun + 1 : 1;
          c.jsRunChar = ch;
          c.jsDivNext = c.jsRun % 2 == 0;  // "x++ / 2" divides; "x + /re/" does not
          return i + 1;
        }
        c.jsRun = 0;
        c.jsRunChar = 0;
        if (ch == '\'') {
          c.js = Js::Single;
        } else if (ch == '"') {
          c.js = Js::Double;
        } else if (ch == '`') {
          c.js = Js::Template;
        } else if (ch == '/') {
          if (c.jsDivNext) {
            // A division needs an operand next, so in "a / /b/" the second '/' opens a regular
            // expression.
            c.jsDivNext = false;
          } else {
            c.js = Js::Regex;
          }
        } else {
          // A closing parenthesis or bracket ends an operand, so "(a + b) / 2" divides. After an
          // opening parenthesis, '=' or ',' a value is expected, and in "replace(/e/g" the '/'
          // opens a regular expression.
          c.jsDivNext = ch == ')' || ch == ']';
        }
        return i + 1;
      }
      case Js::Single:
      case Js::Double:
      case Js::Template:
      case Js::Regex:
      case Js::RegexClass:
        out.push_back(ch);
        // Comes before the tests for closing characters, so an escaped quote stays in the string,
        // and a backslash before a line feed continues it on the next line.
        if (c.escapePending) {
          c.escapePending = false;
        } else if (ch == '\\') {
          c.escapePending = true;
        } else if ((c.js == Js::Single && ch == '\'') || (c.js == Js::Double && ch == '"') ||
                   (c.js == Js::Template && ch == '`') || (c.js == Js::Regex && ch == '/')) {
          c.js = Js::Code;
          c.jsDivNext = true;
          c.jsWord.clear();
        } else if (c.js == Js::Regex && ch == '[') {
          c.js = Js::RegexClass;
        } else if (c.js == Js::RegexClass && ch == ']') {
          c.js = Js::Regex;
        } else if (ch == '\n' && c.js != Js::Template) {
          c.js = Js::Code;  // an unterminated literal ends at the line's end
        }
        return i + 1;
      case Js::LineComment:
        if (ch == '\n' || ch == '\r') {
          c.js = Js::Code;
          out.push_back(ch);  // the line terminator is kept
          return i + 1;
        }
        if (s.substr(i).starts_with("\u2028") || s.substr(i).starts_with("\u2029")) {
          c.js = Js::Code;
          out.append(s.substr(i, 3));
          return i + 3;
        }
        return i + 1;
      case Js::BlockComment:
        if (s.substr(i).starts_with("*/")) {
          c.js = Js::Code;
          out.push_back(c.commentHadNewline ? '\n' : ' ');
          return i + 2;
        }
        if (ch == '\n' || ch == '\r') c.commentHadNewline = true;
        return i + 1;
    }
    return i + 1;
  }

  static size_t ScanStyle(std::string_view s, size_t i, Ctx& c, std::string& out) {
    char ch = s[i];
    if (ch == '<' && AtEndTag(s, i, Elem::Style)) {
      c.state = State::EndTag;
      c.css = Css::Code;
      c.escapePending = false;
      out.push_back(ch);
      return i + 1;
    }
    switch (c.css) {
      case Css::Code:
        if (s.substr(i).starts_with("/*")) {
          c.css = Css::Comment;
          return i + 2;
        }
        if (ch == '"') c.css = Css::Double;
        if (ch == '\'') c.css = Css::Single;
        out.push_back(ch);
        return i + 1;
      case Css::Single:
      case Css::Double:
        out.push_back(ch);
        if (c.escapePending) {
          c.escapePending = false;
        } else if (ch == '\\') {
          // The escape hides the next byte from the test below, so the quote after a backslash
          // does not close the string. A bare line feed does close it.
          c.escapePending = true;
        } else if ((c.css == Css::Single && ch == '\'') || (c.css == Css::Double && ch == '"') ||
                   ch == '\n') {
          c.css = Css::Code;
        }
        return i + 1;
      case Css::Comment:
        if (s.substr(i).starts_with("*/")) {
          c.css = Css::Code;
          return i + 2;
        }
        return i + 1;
    }
    return i + 1;
  }

  const std::string& name_;
};

}  // namespace

// Works on `program` in place. After an error some nodes may already be changed, so the program
// should be dropped. The text size is stored only on success and counts the text without its
// comments.
Status Escape(Program& program) {
  Escaper_ e(program.name);
  Ctx c;
  Status s = e.Walk(program.root, c);
  if (!s.ok()) return s;
  s = e.Finish(c, e.lastLine);
  if (!s.ok()) return s;
  program.textBytes = e.textBytes;
  return Status::Ok();
}

}  // namespace velto::views::internal
