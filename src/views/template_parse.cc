// Lexer and parser: template text -> the node tree of internal::Program.
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "views/template_internal.h"

namespace velto::views::internal {
namespace {

// Turns template text into the node tree in two passes. The Lexer cuts the text at each {{ into
// items, either plain text or the tokens of one action, and settles trim markers, comments and
// line numbers. The Parser then walks the items once: ParseList calls ParseIf and ParseRange,
// which call ParseList again for their bodies until an {{end}} or {{else}} hands control back
// through Stop. Variables become slot numbers on the way, so the tree holds no variable names.
// Both passes end at the first error.
enum class Tok : uint8_t {
  Ident,
  Field,
  Var,
  String,
  Int,
  Bool,
  Dot,
  LParen,
  RParen,
  Pipe,
  Comma,
  Declare,
  Assign
};

// `spaceBefore` separates .A.B, one operand with two fields, from .A .B, two operands. A Bool
// keeps its word, true or false, in `text`; `number` is set for Int.
struct Token {
  Tok kind;
  std::string text;  // Ident/Field/Var name (Field without the dot), String value
  int64_t number = 0;
  bool spaceBefore = false;
};

// Items own their text, so the tree built from them does not point into the template source.
struct Item {
  bool isAction = false;
  int line = 0;
  std::string text;           // text items
  std::vector<Token> tokens;  // action items
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// ASCII letters and the underscore. Bytes of multi-byte characters are not letters, so a name with
// an accent ends in an "unexpected" error.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

int CountLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// `line_` must grow by one for each line feed passed over, wherever `pos` or `i` moves. A branch
// that skips text without counting would shift the line of later errors and nodes.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  Status Run(std::vector<Item>& items) {
    size_t pos = 0;
    bool trimNext = false;
    // `pos` may equal the size after an action at the very end. The pass then finds no text and no
    // further {{, and leaves through the break.
    while (pos <= src_.size()) {
      size_t open = src_.find("{{", pos);
      std::string_view text =
          src_.substr(pos, open == std::string_view::npos ? src_.size() - pos : open - pos);
      // Remembers where the text starts before `line_` moves to its end. Lines are counted on the
      // untrimmed text, so trimming cannot lose any.
      int textLine = line_;
      line_ += CountLines(text);
      if (trimNext) {
        size_t skip = 0;
        while (skip < text.size() && IsSpace(text[skip])) ++skip;
        textLine += CountLines(text.substr(0, skip));
        text.remove_prefix(skip);
        trimNext = false;
      }
      // A trim marker needs a blank after the minus, which keeps {{-3}} a negative number while
      // {{- 3}} trims. The size check also keeps the skip over marker and blank below within the
      // source.
      bool trimLeft = open != std::string_view::npos && open + 3 < src_.size() &&
                      src_[open + 2] == '-' && IsSpace(src_[open + 3]);
      if (trimLeft) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      AddText(items, text, textLine);
      if (open == std::string_view::npos) break;

      int actionLine = line_;
      size_t i = open + 2 + (trimLeft ? 2 : 0);
      // The blank after the minus is skipped together with the marker, so a line feed there has to
      // be counted here.
      if (trimLeft) line_ += src_[open + 3] == '\n';
      Item action;
      action.isAction = true;
      action.line = actionLine;
      bool trimRight = false;
      // A comment must follow the opening delimiter directly, or after blanks if there is a trim
      // marker. `i` stays before those blanks so that LexComment can count their line feeds.
      size_t afterComment = i;
      while (afterComment < src_.size() && trimLeft && IsSpace(src_[afterComment])) ++afterComment;
      if (src_.substr(afterComment, 2) == "/*") {
        Status s = LexComment(afterComment, actionLine, i, trimRight);
        if (!s.ok()) return s;
      } else {
        Status s = LexAction(i, actionLine, action.tokens, trimRight);
        if (!s.ok()) return s;
        items.push_back(std::move(action));
      }
      pos = i;
      trimNext = trimRight;
    }
    return Status::Ok();
  }

 private:
  Status Fail(int line, const std::string& what) const {
    return Error{name_ + ":" + std::to_string(line) + ": " + what};
  }

  // Adjacent text items (split by a comment) are merged.
  void AddText(std::vector<Item>& items, std::string_view text, int line) {
    // Two actions in a row, or text that was trimmed away, produce no item.
    if (text.empty()) return;
    if (!items.empty() && !items.back().isAction) {
      items.back().text += text;
      return;
    }
    Item item;
    item.line = line;
    item.text = std::string(text);
    items.push_back(std::move(item));
  }

  // `i` is at "/*"; on return it is just past the closing delimiter.
  Status LexComment(size_t at, int line, size_t& i, bool& trimRight) {
    size_t close = src_.find("*/", at + 2);
    if (close == std::string_view::npos) return Fail(line, "unclosed comment");
    line_ += CountLines(src_.substr(i, close + 2 - i));
    i = close + 2;
    size_t j = i;
    while (j < src_.size() && IsSpace(src_[j])) ++j;
    // The right trim marker needs a blank before it. Its blanks are counted here because `i` moves
    // past them.
    if (src_.substr(j, 3) == "-}}" && j > i) {
      trimRight = true;
      line_ += CountLines(src_.substr(i, j - i));
      i = j + 3;
      return Status::Ok();
    }
    if (src_.substr(i, 2) == "}}") {
      i += 2;
      return Status::Ok();
    }
    return Fail(line, "comment ends before the closing delimiter");
  }

  // Reads tokens from `i` up to the closing delimiter and leaves `i` past it. Errors name `line`,
  // where the action opened, even if the bad token is on a later line of the same action.
  Status LexAction(size_t& i, int line, std::vector<Token>& out, bool& trimRight) {
    bool space = false;
    while (true) {
      if (i >= src_.size()) return Fail(line, "unclosed action");
      char c = src_[i];
      if (IsSpace(c)) {
        line_ += c == '\n';
        space = true;
        ++i;
        continue;
      }
      if (src_.substr(i, 2) == "}}") {
        i += 2;
        return Status::Ok();
      }
      // The blank before the minus is required here as well, and this test comes before the number
      // and error cases below, which would otherwise take the minus.
      if (space && src_.substr(i, 3) == "-}}") {
        trimRight = true;
        i += 3;
        return Status::Ok();
      }
      Token t{Tok::Dot, "", 0, space};
      space = false;
      if (c == '(' || c == ')' || c == '|' || c == ',' || c == '=') {
        t.kind = c == '('   ? Tok::LParen
                 : c == ')' ? Tok::RParen
                 : c == '|' ? Tok::Pipe
                 : c == ',' ? Tok::Comma
                            : Tok::Assign;
        ++i;
      } else if (c == ':' && src_.substr(i, 2) == ":=") {
        t.kind = Tok::Declare;
        i += 2;
      } else if (c == '"') {
        t.kind = Tok::String;
        Status s = LexString(i, line, t.text);
        if (!s.ok()) return s;
      } else if (c == '`') {
        // A raw string has no escapes and may span lines, so its line feeds are counted.
        size_t close = src_.find('`', i + 1);
        if (close == std::string_view::npos) return Fail(line, "unterminated raw string");
        t.kind = Tok::String;
        t.text = std::string(src_.substr(i + 1, close - i - 1));
        line_ += CountLines(t.text);
        i = close + 1;
      } else if (c == '.' || c == '$') {
        size_t j = i + 1;
        while (j < src_.size() && IsAlnum(src_[j])) ++j;
        t.text = std::string(src_.substr(i + 1, j - i - 1));
        if (c == '.') {
          // A fraction such as 1.5 ends up here: 1 is read as an Int, then .5 looks like a field
          // that starts with a digit.
          if (!t.text.empty() && IsDigit(t.text[0])) return Fail(line, "bad number or field");
          t.kind = t.text.empty() ? Tok::Dot : Tok::Field;
        } else {
          t.kind = Tok::Var;
        }
        i = j;
      } else if (IsDigit(c) || (c == '-' && i + 1 < src_.size() && IsDigit(src_[i + 1]))) {
        size_t j = i + 1;
        while (j < src_.size() && IsAlnum(src_[j])) ++j;
        std::string_view digits = src_.substr(i, j - i);
        // The whole run of letters and digits must be one decimal int64. 12ab and 0x10 stop early
        // and leave `end` short, and a value out of range sets `ec`; both are reported as a bad
        // number.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.number);
        if (ec != std::errc() || end != digits.data() + digits.size()) {
          return Fail(line, "bad number " + Quoted(digits));
        }
        t.kind = Tok::Int;
        i = j;
      } else if (IsAlpha(c)) {
        size_t j = i + 1;
        while (j < src_.size() && IsAlnum(src_[j])) ++j;
        t.text = std::string(src_.substr(i, j - i));
        t.kind = (t.text == "true" || t.text == "false") ? Tok::Bool : Tok::Ident;
        i = j;
      } else {
        return Fail(line, "unexpected " + Quoted(std::string(1, c)) + " in action");
      }
      out.push_back(std::move(t));
    }
  }

  // Decodes the escapes while reading. `i` moves only on success, past the closing quote. A line
  // feed, the end of the source, or a backslash as the last byte all end as an unterminated
  // string.
  Status LexString(size_t& i, int line, std::string& value) {
    for (size_t j = i + 1; j < src_.size(); ++j) {
      char c = src_[j];
      if (c == '"') {
        i = j + 1;
        return Status::Ok();
      }
      if (c == '\n') break;
      if (c != '\\') {
        value.push_back(c);
        continue;
      }
      if (++j >= src_.size()) break;
      switch (src_[j]) {
        case '\\':
          value.push_back('\\');
          break;
        case '"':
          value.push_back('"');
          break;
        case 'n':
          value.push_back('\n');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 't':
          value.push_back('\t');
          break;
        default:
          return Fail(line, "unknown escape " + Quoted(src_.substr(j - 1, 2)) + " in string");
      }
    }
    return Fail(line, "unterminated string");
  }

  std::string name_;
  std::string_view src_;
  int line_ = 1;
};

// How a list of nodes ended.
struct Stop {
  enum Kind { Eof, End, Else, ElseIf } kind = Eof;
  int line = 0;
  std::vector<Token> rest;  // ElseIf: the tokens after "else if"
};

struct FuncInfo {
  std::string_view name;
  Func func;
  size_t minArgs;
  size_t maxArgs;  // 0: no limit
};

// Each function needs at least one argument, and ParseCommand's check of bare names relies on
// that. A new Func needs a row here, since InfoOf falls back to the first row.
constexpr FuncInfo kFuncs[] = {
    {"and", Func::And, 1, 0},     {"or", Func::Or, 1, 0},   {"not", Func::Not, 1, 1},
    {"eq", Func::Eq, 2, 0},       {"ne", Func::Ne, 2, 2},   {"lt", Func::Lt, 2, 2},
    {"le", Func::Le, 2, 2},       {"gt", Func::Gt, 2, 2},   {"ge", Func::Ge, 2, 2},
    {"index", Func::Index, 1, 0}, {"len", Func::Len, 1, 1},
};

const FuncInfo& InfoOf(Func f) {
  for (const auto& info : kFuncs) {
    if (info.func == f) return info;
  }
  return kFuncs[0];
}

// `vars_` is the stack of visible variables. Blocks remember its size and shrink it back when they
// end, while slot numbers keep growing, so variables in sibling blocks never share a slot.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Item> items, Program& program)
      : name_(name), items_(std::move(items)), program_(program) {
    // Matches slot 0, which Program reserves by starting `slots` at 1.
    vars_.emplace_back("$", 0);
  }

  Status Run() {
    Stop stop;
    Status s = ParseList(program_.root, stop);
    if (!s.ok()) return s;
    if (stop.kind == Stop::End) return Fail(stop.line, "unexpected {{end}}");
    if (stop.kind != Stop::Eof) return Fail(stop.line, "unexpected {{else}}");
    return Status::Ok();
  }

 private:
  // Reads tokens of one action.
  struct Reader {
    // Refers to the tokens without copying them, so the vector must outlive the reader and stay
    // unchanged while it is used.
    const std::vector<Token>& t;
    size_t pos = 0;
    bool done() const { return pos >= t.size(); }
    const Token* peek(size_t ahead = 0) const {
      return pos + ahead < t.size() ? &t[pos + ahead] : nullptr;
    }
    bool is(Tok k, size_t ahead = 0) const {
      const Token* p = peek(ahead);
      return p != nullptr && p->kind == k;
    }
  };

  struct Decl {
    std::vector<std::string> names;
    bool assign = false;
  };

  Status Fail(int line, const std::string& what) const {
    return Error{name_ + ":" + std::to_string(line) + ": " + what};
  }

  // Appends nodes to `out` until an action closes the list, and reports which one in `stop`. The
  // caller decides whether that ending is allowed: at the top level only Eof is, and inside a
  // block Eof means that {{end}} is missing.
  Status ParseList(Block& out, Stop& stop) {
    while (next_ < items_.size()) {
      Item& item = items_[next_++];
      if (!item.isAction) {
        Node n;
        n.kind = Node::Kind::Text;
        n.line = item.line;
        n.text = std::move(item.text);
        out.push_back(std::move(n));
        continue;
      }
      line_ = item.line;
      const std::vector<Token>& toks = item.tokens;
      if (toks.empty()) return Fail(line_, "empty action");
      const Token& first = toks[0];
      if (first.kind == Tok::Ident) {
        const std::string& word = first.text;
        if (word == "end") {
          if (toks.size() > 1) return Fail(line_, "unexpected tokens after end");
          stop = Stop{Stop::End, line_, {}};
          return Status::Ok();
        }
        if (word == "else") {
          if (toks.size() == 1) {
            stop = Stop{Stop::Else, line_, {}};
            return Status::Ok();
          }
          if (toks[1].kind == Tok::Ident && toks[1].text == "if") {
            stop = Stop{Stop::ElseIf, line_, std::vector<Token>(toks.begin() + 2, toks.end())};
            return Status::Ok();
          }
          return Fail(line_, "unexpected tokens after else");
        }
        if (word == "if") {
          Status s = ParseIf(out, std::vector<Token>(toks.begin() + 1, toks.end()));
          if (!s.ok()) return s;
          continue;
        }
        if (word == "range") {
          Status s = ParseRange(out, std::vector<Token>(toks.begin() + 1, toks.end()));
          if (!s.ok()) return s;
          continue;
        }
        if (word == "with" || word == "define" || word == "template" || word == "block" ||
            word == "break" || word == "continue") {
          return Fail(line_, "{{" + word + "}} is not supported");
        }
      }
      Node n;
      n.line = line_;
      Reader r{toks};
      Decl decl;
      // The expression is parsed before the name is bound, so in $x := $x the right side still
      // means the outer variable.
      Status s = ParsePipeline(r, n.expr, &decl, 1);
      if (!s.ok()) return s;
      if (!r.done()) return Fail(line_, "unexpected \")\" in action");
      if (decl.names.empty()) {
        n.kind = Node::Kind::Output;
      } else {
        n.kind = Node::Kind::Set;
        // `s` is OK at this point and Bind changes it only on failure, which is why it can be
        // tested again afterwards.
        n.slot = Bind(decl.names[0], decl.assign, s);
        if (!s.ok()) return s;
      }
      out.push_back(std::move(n));
    }
    stop = Stop{Stop::Eof, line_, {}};
    return Status::Ok();
  }

  // Declares a new variable slot, or finds the one an assignment names.
  int Bind(const std::string& name, bool assign, Status& status) {
    if (assign) {
      int slot = Lookup(name);
      if (slot < 0) status = Fail(line_, "undefined variable " + Quoted(name));
      return slot;
    }
    // A declaration takes a new slot even if the name exists. Lookup searches from the back, so
    // the new variable hides the old one until its block ends.
    int slot = program_.slots++;
    vars_.emplace_back(name, slot);
    return slot;
  }

  int Lookup(const std::string& name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return -1;
  }

  // Handles the whole chain up to {{end}}, one pass of the loop for each condition, and puts all
  // branches in one node.
  Status ParseIf(Block& out, std::vector<Token> toks) {
    Node n;
    n.kind = Node::Kind::If;
    n.line = line_;
    size_t mark = vars_.size();
    while (true) {
      Branch b;
      b.line = line_;
      Reader r{toks};
      Decl decl;
      Status s = ParsePipeline(r, b.cond, &decl, 1);
      if (!s.ok()) return s;
      if (!r.done()) return Fail(line_, "unexpected \")\" in if");
      if (!decl.names.empty()) {
        b.declSlot = Bind(decl.names[0], decl.assign, s);
        if (!s.ok()) return s;
      }
      // Taken after the condition's variable is bound. Variables from the body are dropped at its
      // end, but the one declared in the condition stays visible in later {{else if}} and {{else}}
      // parts until the shrink to `mark`.
      size_t bodyMark = vars_.size();
      Stop stop;
      s = ParseList(b.body, stop);
      if (!s.ok()) return s;
      vars_.resize(bodyMark);
      n.branches.push_back(std::move(b));
      if (stop.kind == Stop::End) break;
      if (stop.kind == Stop::Eof) return Fail(n.line, "{{if}} is not closed by {{end}}");
      if (stop.kind == Stop::ElseIf) {
        // The condition of an {{else if}} goes round the loop as if it followed an if, and one
        // {{end}} closes the chain.
        toks = std::move(stop.rest);
        continue;
      }
      s = ParseList(n.elseBody, stop);
      if (!s.ok()) return s;
      if (stop.kind == Stop::Eof) return Fail(n.line, "{{if}} is not closed by {{end}}");
      if (stop.kind != Stop::End) return Fail(stop.line, "unexpected {{else}} after {{else}}");
      break;
    }
    vars_.resize(mark);
    out.push_back(std::move(n));
    return Status::Ok();
  }

  Status ParseRange(Block& out, const std::vector<Token>& toks) {
    Node n;
    n.kind = Node::Kind::Range;
    n.line = line_;
    size_t mark = vars_.size();
    Reader r{toks};
    Decl decl;
    Status s = ParsePipeline(r, n.expr, &decl, 2);
    if (!s.ok()) return s;
    if (!r.done()) return Fail(line_, "unexpected \")\" in range");
    if (decl.assign) return Fail(line_, "range variables must be declared with :=");
    if (decl.names.size() == 1) {
      // With one name the variable gets the element; the key needs the two-name form. Binding
      // comes after the pipeline, so the list expression cannot refer to these variables.
      n.valSlot = Bind(decl.names[0], false, s);
    } else if (decl.names.size() == 2) {
      n.keySlot = Bind(decl.names[0], false, s);
      n.valSlot = Bind(decl.names[1], false, s);
    }
    size_t bodyMark = vars_.size();
    Stop stop;
    s = ParseList(n.body, stop);
    if (!s.ok()) return s;
    vars_.resize(bodyMark);
    if (stop.kind == Stop::ElseIf) return Fail(stop.line, "{{else if}} inside {{range}}");
    if (stop.kind == Stop::Else) {
      s = ParseList(n.elseBody, stop);
      if (!s.ok()) return s;
      if (stop.kind == Stop::Else || stop.kind == Stop::ElseIf) {
        return Fail(stop.line, "unexpected {{else}} after {{else}}");
      }
    }
    if (stop.kind == Stop::Eof) return Fail(n.line, "{{range}} is not closed by {{end}}");
    vars_.resize(mark);
    out.push_back(std::move(n));
    return Status::Ok();
  }

  // pipeline := [decl] command ("|" command)*, up to the end of the tokens or a ")".
  Status ParsePipeline(Reader& r, Expr& out, Decl* decl, size_t maxVars) {
    if (decl != nullptr) {
      // Looks ahead for := or = before taking anything, so {{$x}} is still read as a plain
      // operand. Parenthesized pipelines pass no `decl` and cannot declare variables.
      if (r.is(Tok::Var) && (r.is(Tok::Declare, 1) || r.is(Tok::Assign, 1))) {
        decl->names.push_back(r.peek()->text.empty() ? "$" : "$" + r.peek()->text);
        decl->assign = r.is(Tok::Assign, 1);
        r.pos += 2;
      } else if (maxVars == 2 && r.is(Tok::Var) && r.is(Tok::Comma, 1) && r.is(Tok::Var, 2) &&
                 r.is(Tok::Declare, 3)) {
        decl->names.push_back("$" + r.peek()->text);
        decl->names.push_back("$" + r.peek(2)->text);
        r.pos += 4;
      }
      for (const auto& name : decl->names) {
        if (name == "$") return Fail(line_, "cannot declare or assign $");
      }
    }
    bool first = true;
    while (true) {
      Expr cmd;
      Status s = ParseCommand(r, cmd);
      if (!s.ok()) return s;
      if (!first) {
        // A piped value needs a call to receive it, and fields after that call would have to be
        // read before the value arrived.
        if (cmd.kind != Expr::Kind::Call || !cmd.fields.empty()) {
          return Fail(line_, "can't pipe into a non-function");
        }
        // The value so far becomes the last argument: .A | eq 1 is stored as eq with the arguments
        // 1 and .A.
        cmd.args.push_back(std::move(out));
      }
      if (cmd.kind == Expr::Kind::Call) {
        // The count is checked after the piped value is added. In .L | len the call has no
        // argument of its own and would fail if it were checked in ParseCommand.
        s = CheckArity(cmd);
        if (!s.ok()) return s;
      }
      out = std::move(cmd);
      first = false;
      if (r.is(Tok::Pipe)) {
        ++r.pos;
        continue;
      }
      return Status::Ok();
    }
  }

  Status CheckArity(const Expr& call) const {
    const FuncInfo& info = InfoOf(call.func);
    size_t got = call.args.size();
    if (got < info.minArgs || (info.maxArgs != 0 && got > info.maxArgs)) {
      std::string want = std::to_string(info.minArgs);
      if (info.maxArgs == 0) want = "at least " + want;
      return Fail(line_, "wrong number of args for " + std::string(info.name) + ": want " + want +
                             " got " + std::to_string(got));
    }
    return Status::Ok();
  }

  // Commands end at the end of the tokens, a pipe or a closing paren. ParsePipeline consumes the
  // pipes, so whatever it leaves unread starts with a ")", as its callers' messages say.
  bool AtCommandEnd(const Reader& r) const {
    return r.done() || r.is(Tok::Pipe) || r.is(Tok::RParen);
  }

  Status ParseCommand(Reader& r, Expr& out) {
    if (AtCommandEnd(r)) return Fail(line_, "missing value for command");
    bool bare = false;
    Status s = ParseOperand(r, out, bare);
    if (!s.ok()) return s;
    if (!bare) {
      if (!AtCommandEnd(r)) return Fail(line_, "can't give argument to non-function");
      return Status::Ok();
    }
    while (!AtCommandEnd(r)) {
      Expr arg;
      bool argBare = false;
      s = ParseOperand(r, arg, argBare);
      if (!s.ok()) return s;
      if (argBare) {
        // A function name used as an argument takes no arguments itself, so this check refuses it
        // with a count error. A nested call needs parentheses: eq (len .L) 2.
        s = CheckArity(arg);
        if (!s.ok()) return s;
      }
      out.args.push_back(std::move(arg));
    }
    return Status::Ok();
  }

  // One operand; `bare` is set for a function name, whose arguments the caller collects.
  Status ParseOperand(Reader& r, Expr& out, bool& bare) {
    // Callers must make sure that a token is left, as ParseCommand does with AtCommandEnd;
    // otherwise peek returns null.
    const Token& t = *r.peek();
    ++r.pos;
    bool fieldsAllowed = true;
    switch (t.kind) {
      case Tok::Dot:
        out.kind = Expr::Kind::Dot;
        break;
      case Tok::Field:
        out.kind = Expr::Kind::Dot;
        out.fields.push_back(t.text);
        break;
      case Tok::Var: {
        std::string name = t.text.empty() ? "$" : "$" + t.text;
        int slot = Lookup(name);
        if (slot < 0) return Fail(line_, "undefined variable " + Quoted(name));
        out.kind = Expr::Kind::Var;
        out.slot = slot;
        break;
      }
      case Tok::String:
        out.kind = Expr::Kind::Const;
        out.constant = Value(t.text);
        fieldsAllowed = false;
        break;
      case Tok::Int:
        out.kind = Expr::Kind::Const;
        out.constant = Value(t.number);
        fieldsAllowed = false;
        break;
      case Tok::Bool:
        out.kind = Expr::Kind::Const;
        out.constant = Value(t.text == "true");
        fieldsAllowed = false;
        break;
      case Tok::Ident: {
        for (const auto& info : kFuncs) {
          if (info.name == t.text) {
            out.kind = Expr::Kind::Call;
            out.func = info.func;
            bare = true;
            return Status::Ok();
          }
        }
        if (t.text == "if" || t.text == "range" || t.text == "else" || t.text == "end" ||
            t.text == "with") {
          return Fail(line_, "unexpected " + Quoted(t.text) + " in operand");
        }
        return Fail(line_, "function " + Quoted(t.text) + " not defined");
      }
      case Tok::LParen: {
        // The inner pipeline is written straight to `out`, so fields after the paren are added to
        // its own: (.A).B reads A and then B, and (index .M "k").Name reads Name from the result
        // of the call.
        Status s = ParsePipeline(r, out, nullptr, 0);
        if (!s.ok()) return s;
        if (!r.is(Tok::RParen)) return Fail(line_, "unclosed left paren");
        ++r.pos;
        break;
      }
      case Tok::RParen:
        return Fail(line_, "unexpected \")\" in operand");
      case Tok::Pipe:
      case Tok::Comma:
      case Tok::Declare:
      case Tok::Assign:
        return Fail(line_, "unexpected " + Quoted(TokText(t.kind)) + " in operand");
    }
    // Stops at a field with a blank before it, which starts the next argument: eq .A .B has two
    // operands, eq .A.B has one.
    while (r.is(Tok::Field) && !r.peek()->spaceBefore) {
      if (!fieldsAllowed) return Fail(line_, "unexpected ." + r.peek()->text + " after a literal");
      out.fields.push_back(r.peek()->text);
      ++r.pos;
    }
    return Status::Ok();
  }

  static std::string TokText(Tok k) {
    switch (k) {
      case Tok::Pipe:
        return "|";
      case Tok::Comma:
        return ",";
      case Tok::Declare:
        return ":=";
      case Tok::Assign:
        return "=";
      default:
        return "?";
    }
  }

  std::string name_;
  std::vector<Item> items_;
  Program& program_;
  size_t next_ = 0;
  int line_ = 1;
  std::vector<std::pair<std::string, int>> vars_;
};

}  // namespace

// `program.name` must be set before the call, since it starts each error message. After an error
// `program` may already hold part of the tree and should not be used.
Status Parse(std::string_view text, Program& program) {
  std::vector<Item> items;
  Status s = Lexer(program.name, text).Run(items);
  if (!s.ok()) return s;
  return Parser(program.name, std::move(items), program).Run();
}

}  // namespace velto::views::internal
