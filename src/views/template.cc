/*
 * Compiles template text into a Program and renders it by walking that program over a map of
 * values. Each render builds a Renderer: Block runs the nodes, Eval turns expressions into Refs,
 * and Write appends a value through the escaper set on its node. Refs point into the data and the
 * program, so both must stay unchanged during a render. A failure travels up as false while the
 * Renderer keeps the message and line, and RenderTo then cuts the output back to its old length.
 * TemplateSet finds templates by name, and loadTemplates fills one.
 */
#include "views/template.h"

#include <charconv>
#include <utility>

#include "assets/assets.h"
#include "views/template_escape.h"
#include "views/template_internal.h"

namespace velto::views {

using internal::Block;
using internal::Escaper;
using internal::Expr;
using internal::Func;
using internal::Node;
using internal::Program;

Value Value::Strings(const std::vector<std::string>& items) {
  List l;
  l.reserve(items.size());
  for (const auto& s : items) l.emplace_back(s);
  return Value(std::move(l));
}

Value Value::Ints(const std::vector<int64_t>& items) {
  List l;
  l.reserve(items.size());
  for (int64_t i : items) l.emplace_back(i);
  return Value(std::move(l));
}

// Each fragment is wrapped as TrustedHtml, so Write puts it out unescaped where the node's escaper
// is Html. Only markup that may go into a page as it stands belongs here; plain text goes through
// Strings.
Value Value::Htmls(const std::vector<std::string>& fragments) {
  List l;
  l.reserve(fragments.size());
  for (const auto& s : fragments) l.emplace_back(TrustedHtml{s});
  return Value(std::move(l));
}

// Decides if, and, or and not. Zero, empty text and empty containers are false; the strings "0"
// and "false" are true because they are not empty.
bool Value::truth() const {
  switch (kind()) {
    case Kind::Nil:
      return false;
    case Kind::Bool:
      return boolean();
    case Kind::Int:
      return integer() != 0;
    case Kind::String:
    case Kind::Html:
      return !str().empty();
    case Kind::List:
      return !list().empty();
    case Kind::Map:
      return !map().empty();
  }
  return false;
}

const std::string& Value::str() const {
  // Html holds its text either through a shared pointer or in itself, and the shared one wins when
  // set. For a kind that is neither Html nor String, the std::get below throws.
  if (const auto* h = std::get_if<TrustedHtml>(&v_)) return h->shared ? *h->shared : h->html;
  return std::get<std::string>(v_);
}

namespace {

// An evaluated operand, trivially copyable: a value of the data (or a constant of the program)
// by pointer, the root data map by pointer, or a small value of its own: a bool or integer
// result, or a map key (a view of the key in the data).
struct Ref {
  // Says which small value the Ref itself holds; it counts only while both p and m are null.
  enum class Own : uint8_t { Nil, Bool, Int, Key };
  const Value* p = nullptr;
  const Data* m = nullptr;
  Own own = Own::Nil;
  int64_t num = 0;
  std::string_view key;

  // A null pointer is allowed and gives a Ref of kind Nil, since p, m and own are then all unset.
  static Ref Of(const Value* v) {
    Ref r;
    r.p = v;
    return r;
  }
  static Ref Bool(bool b) {
    Ref r;
    r.own = Own::Bool;
    r.num = b;
    return r;
  }
  static Ref Int(int64_t i) {
    Ref r;
    r.own = Own::Int;
    r.num = i;
    return r;
  }
  static Ref Key(std::string_view k) {
    Ref r;
    r.own = Own::Key;
    r.key = k;
    return r;
  }

  // The order of the checks is the rule for reading a Ref: p first, then m, then own. The
  // accessors below follow the same order.
  Value::Kind kind() const {
    if (p != nullptr) return p->kind();
    if (m != nullptr) return Value::Kind::Map;
    switch (own) {
      case Own::Bool:
        return Value::Kind::Bool;
      case Own::Int:
        return Value::Kind::Int;
      case Own::Key:
        return Value::Kind::String;
      case Own::Nil:
        break;
    }
    return Value::Kind::Nil;
  }
  // Accessors for the matching kind.
  bool boolean() const { return p != nullptr ? p->boolean() : num != 0; }
  int64_t integer() const { return p != nullptr ? p->integer() : num; }
  std::string_view str() const { return p != nullptr ? std::string_view(p->str()) : key; }
  // Needs kind() to be List; only a Ref with p set can have that kind, so p is not checked.
  const Value::List& list() const { return p->list(); }
  // Null when the Ref is no map, so callers can test and fetch in one step. The root map is
  // reached through m, nested maps through p.
  const Data* map() const {
    if (m != nullptr) return m;
    return p != nullptr && p->kind() == Value::Kind::Map ? &p->map() : nullptr;
  }
  bool truth() const {
    if (p != nullptr) return p->truth();
    if (m != nullptr) return !m->empty();
    return own == Own::Key ? !key.empty() : num != 0;
  }
};

std::string_view TypeName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Nil:
      return "nil";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Html:
      return "html";
    case Value::Kind::List:
      return "list";
    case Value::Kind::Map:
      return "map";
  }
  return "?";
}

// The state of one render. The functions that return bool give false after Fail has stored the
// message, and callers must pass that on at once so that the first error and its line are the ones
// reported. It must not be copied or moved, because slots_ may point into the object itself.
class Renderer {
 public:
  Renderer(const Program& program, const Data& data, const Data* under, std::string& out)
      : program_(program), out_(out), root_(&data), under_(under) {
    auto count = static_cast<size_t>(program.slots);
    // A program with 32 slots still fits the inline array; one with 33 moves to the heap. Slots
    // start out as Nil.
    if (count > kInlineSlots) {
      heapSlots_.resize(count);
      slots_ = heapSlots_.data();
    }
    // Slot 0 holds the root data map, and Run passes it on as the first dot.
    slots_[0].m = &data;
  }

  Status Run() {
    if (Block(program_.root, slots_[0])) return Status::Ok();
    // The line is that of the last node or branch begun, so the message reads like "name:12: can't
    // print a list".
    return Error{program_.name + ":" + std::to_string(line_) + ": " + error_};
  }

 private:
  bool Fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  bool Block(const internal::Block& block, const Ref& dot) {
    for (const Node& n : block) {
      switch (n.kind) {
        case Node::Kind::Text:
          // Literal text of the template goes out as it is; only values pass through an escaper.
          out_ += n.text;
          break;
        case Node::Kind::Output: {
          line_ = n.line;
          Ref r;
          if (!Eval(n.expr, dot, r) || !Write(r, n.escaper)) return false;
          break;
        }
        case Node::Kind::Set: {
          line_ = n.line;
          Ref r;
          if (!Eval(n.expr, dot, r)) return false;
          slots_[static_cast<size_t>(n.slot)] = std::move(r);
          break;
        }
        case Node::Kind::If:
          if (!If(n, dot)) return false;
          break;
        case Node::Kind::Range:
          if (!Range(n, dot)) return false;
          break;
      }
    }
    return true;
  }

  bool If(const Node& n, const Ref& dot) {
    for (const internal::Branch& b : n.branches) {
      line_ = b.line;
      Ref r;
      if (!Eval(b.cond, dot, r)) return false;
      // The truth is read before the value is moved into its slot. The slot is set even when the
      // branch is not taken, so later conditions and the else body can read it too. The dot stays
      // the same inside the body, unlike in Range.
      bool take = r.truth();
      if (b.declSlot >= 0) slots_[static_cast<size_t>(b.declSlot)] = std::move(r);
      if (take) return Block(b.body, dot);
    }
    return Block(n.elseBody, dot);
  }

  bool Range(const Node& n, const Ref& dot) {
    line_ = n.line;
    Ref r;
    if (!Eval(n.expr, dot, r)) return false;
    auto set = [&](int slot, Ref value) {
      if (slot >= 0) slots_[static_cast<size_t>(slot)] = std::move(value);
    };
    // Maps are tried first through map(), which covers the root map as well as nested ones. The
    // body runs once per entry with the value as its dot; an empty map runs the else body with the
    // outer dot.
    if (const Data* m = r.map()) {
      if (m->empty()) return Block(n.elseBody, dot);
      for (const auto& [key, value] : *m) {
        set(n.keySlot, Ref::Key(key));
        Ref e = Ref::Of(&value);
        set(n.valSlot, e);
        if (!Block(n.body, e)) return false;
      }
      return true;
    }
    switch (r.kind()) {
      // Nil counts as an empty list, so ranging over a field the data lacks runs the else body and
      // is no error.
      case Value::Kind::Nil:
        return Block(n.elseBody, dot);
      case Value::Kind::List: {
        const Value::List& list = r.list();
        if (list.empty()) return Block(n.elseBody, dot);
        for (size_t i = 0; i < list.size(); ++i) {
          set(n.keySlot, Ref::Int(static_cast<int64_t>(i)));
          // The Ref is local to the iteration, so the body keeps its dot even if it assigns
          // another value to the variable.
          Ref e = Ref::Of(&list[i]);
          set(n.valSlot, e);
          if (!Block(n.body, e)) return false;
        }
        return true;
      }
      default:
        line_ = n.line;
        return Fail("range can't iterate over " + std::string(TypeName(r.kind())));
    }
  }

  bool Write(const Ref& r, Escaper esc) {
    Value::Kind k = r.kind();
    if (k == Value::Kind::List || k == Value::Kind::Map) {
      return Fail("can't print a " + std::string(TypeName(k)));
    }
    std::string_view text;
    // The longest int64_t, -9223372036854775808, takes 20 characters, so 24 are enough and the
    // result of to_chars needs no error check.
    char buf[24];
    switch (k) {
      case Value::Kind::Nil:
        // Nil prints nothing, so a missing field leaves a gap in the output and does not stop the
        // render.
        return true;
      case Value::Kind::Bool:
        text = r.boolean() ? "true" : "false";
        break;
      case Value::Kind::Int: {
        auto res = std::to_chars(buf, buf + sizeof buf, r.integer());
        text = std::string_view(buf, static_cast<size_t>(res.ptr - buf));
        break;
      }
      case Value::Kind::Html:
        // Html skips escaping for this escaper only. Under HtmlNoTrust, or in a URL or script
        // string, its text is escaped like any other string.
        if (esc == Escaper::Html) {
          internal::AppendUtf8(out_, r.str());
          return true;
        }
        text = r.str();
        break;
      default:
        text = r.str();
        break;
    }
    switch (esc) {
      case Escaper::Html:
      case Escaper::HtmlNoTrust:
        internal::AppendHtmlEscaped(out_, text);
        break;
      case Escaper::UrlStart:
        internal::AppendUrlStartEscaped(out_, text);
        break;
      case Escaper::UrlPath:
        internal::AppendUrlPathEscaped(out_, text);
        break;
      case Escaper::UrlQuery:
        internal::AppendUrlQueryEscaped(out_, text);
        break;
      case Escaper::JsString:
        internal::AppendJsStringEscaped(out_, text);
        break;
    }
    return true;
  }

  // Finds the starting value, then follows the fields one by one. A field that a map lacks gives
  // Nil, and a field of Nil is Nil again, so .a.b.c without an "a" yields Nil; a field of another
  // kind, such as an int, is an error.
  bool Eval(const Expr& e, const Ref& dot, Ref& result) {
    const Ref* base = nullptr;
    Ref tmp;
    switch (e.kind) {
      case Expr::Kind::Dot:
        base = &dot;
        break;
      case Expr::Kind::Var:
        base = &slots_[static_cast<size_t>(e.slot)];
        break;
      case Expr::Kind::Const:
        tmp.p = &e.constant;
        base = &tmp;
        break;
      case Expr::Kind::Call:
        if (!Call(e, dot, tmp)) return false;
        base = &tmp;
        break;
    }
    if (e.fields.empty()) {
      // A start value held in slots_ or in the dot is copied, never moved from, because later
      // nodes read it again.
      result = base == &tmp ? std::move(tmp) : *base;
      return true;
    }
    Ref cur;
    const Ref* at = base;
    for (const std::string& field : e.fields) {
      Value::Kind k = at->kind();
      Ref next;
      if (k == Value::Kind::Map) {
        next.p = Find(at->map(), field);
      } else if (k != Value::Kind::Nil) {
        return Fail("can't evaluate field " + field + " in type " + std::string(TypeName(k)));
      }
      // The next value is worked out before cur is overwritten, since from the second field on at
      // points to cur.
      cur = std::move(next);
      at = &cur;
    }
    result = std::move(cur);
    return true;
  }

  // Equality of two basic values; false with an error for values that cannot be compared.
  bool Equal(const Ref& a, const Ref& b, bool& equal) {
    Value::Kind ka = a.kind(), kb = b.kind();
    // Containers are refused before Nil is considered, so comparing a list with Nil fails, while
    // Nil against an int is simply unequal.
    for (Value::Kind k : {ka, kb}) {
      if (k == Value::Kind::List || k == Value::Kind::Map) {
        return Fail("non-comparable type " + std::string(TypeName(k)));
      }
    }
    if (ka == Value::Kind::Nil || kb == Value::Kind::Nil) {
      equal = ka == kb;
      return true;
    }
    auto stringy = [](Value::Kind k) { return k == Value::Kind::String || k == Value::Kind::Html; };
    // String and Html compare by their text, so the same characters are equal whichever of the two
    // kinds holds them.
    if (stringy(ka) && stringy(kb)) {
      equal = a.str() == b.str();
      return true;
    }
    if (ka != kb) {
      return Fail("incompatible types for comparison: " + std::string(TypeName(ka)) + " and " +
                  std::string(TypeName(kb)));
    }
    equal = ka == Value::Kind::Bool ? a.boolean() == b.boolean() : a.integer() == b.integer();
    return true;
  }

  // Order of two integers or two strings: -1, 0 or 1 in `order`.
  bool Compare(const Ref& a, const Ref& b, int& order) {
    Value::Kind ka = a.kind(), kb = b.kind();
    auto stringy = [](Value::Kind k) { return k == Value::Kind::String || k == Value::Kind::Html; };
    if (ka == Value::Kind::Int && kb == Value::Kind::Int) {
      int64_t x = a.integer(), y = b.integer();
      order = x < y ? -1 : x > y ? 1 : 0;
      return true;
    }
    if (stringy(ka) && stringy(kb)) {
      // Strings are ordered by their bytes, not as numbers: "10" comes before "9".
      int c = a.str().compare(b.str());
      order = c < 0 ? -1 : c > 0 ? 1 : 0;
      return true;
    }
    return Fail("incompatible types for comparison: " + std::string(TypeName(ka)) + " and " +
                std::string(TypeName(kb)));
  }

  bool Call(const Expr& e, const Ref& dot, Ref& result) {
    const std::vector<Expr>& args = e.args;
    switch (e.func) {
      case Func::And:
      case Func::Or:
        for (size_t i = 0; i < args.size(); ++i) {
          Ref r;
          if (!Eval(args[i], dot, r)) return false;
          bool t = r.truth();
          // The result is the deciding operand itself, not a bool: or of "" and "x" gives "x", and
          // and of 0 and "x" gives 0. When none decides earlier, the last operand is the result.
          // Operands after the deciding one are not evaluated, so they cannot fail.
          if (i + 1 == args.size() || (e.func == Func::And ? !t : t)) {
            result = std::move(r);
            return true;
          }
        }
        return true;
      case Func::Not: {
        Ref r;
        if (!Eval(args[0], dot, r)) return false;
        result = Ref::Bool(!r.truth());
        return true;
      }
      case Func::Eq:
      case Func::Ne: {
        Ref a;
        if (!Eval(args[0], dot, a)) return false;
        bool any = false;
        // The first argument is compared with each further one until one is equal. For 2 against
        // 1, 2 and 3 the loop stops at the second, so eq is true, ne is false and the 3 is never
        // evaluated.
        for (size_t i = 1; i < args.size() && !any; ++i) {
          Ref b;
          if (!Eval(args[i], dot, b)) return false;
          if (!Equal(a, b, any)) return false;
        }
        result = Ref::Bool(e.func == Func::Eq ? any : !any);
        return true;
      }
      case Func::Lt:
      case Func::Le:
      case Func::Gt:
      case Func::Ge: {
        Ref a, b;
        int order = 0;
        if (!Eval(args[0], dot, a) || !Eval(args[1], dot, b) || !Compare(a, b, order)) {
          return false;
        }
        bool r = e.func == Func::Lt   ? order < 0
                 : e.func == Func::Le ? order <= 0
                 : e.func == Func::Gt ? order > 0
                                      : order >= 0;
        result = Ref::Bool(r);
        return true;
      }
      case Func::Index: {
        Ref cur;
        if (!Eval(args[0], dot, cur)) return false;
        // Each further argument goes one level deeper, so several keys reach into nested maps and
        // lists. With no keys the first argument is returned as it is.
        for (size_t i = 1; i < args.size(); ++i) {
          Ref key;
          if (!Eval(args[i], dot, key)) return false;
          if (!IndexStep(cur, key)) return false;
        }
        result = std::move(cur);
        return true;
      }
      case Func::Len: {
        Ref r;
        if (!Eval(args[0], dot, r)) return false;
        size_t n;
        if (const Data* m = r.map()) {
          n = m->size();
        } else {
          switch (r.kind()) {
            case Value::Kind::String:
            case Value::Kind::Html:
              // The length of text counts bytes, not characters: "é" in UTF-8 counts 2.
              n = r.str().size();
              break;
            case Value::Kind::List:
              n = r.list().size();
              break;
            default:
              return Fail("len of " + std::string(TypeName(r.kind())));
          }
        }
        result = Ref::Int(static_cast<int64_t>(n));
        return true;
      }
    }
    return true;
  }

  // The value of `key` in `m`; a key missing from the root data map is read from the map
  // under it. Null when neither has it.
  const Value* Find(const Data* m, std::string_view key) const {
    auto it = m->find(key);
    if (it != m->end()) return &it->second;
    // The root is recognised by its address, so a nested map never falls back. Len and Range work
    // on the root map directly and do not count or visit the entries under it.
    if (m == root_ && under_ != nullptr) {
      it = under_->find(key);
      if (it != under_->end()) return &it->second;
    }
    return nullptr;
  }

  bool IndexStep(Ref& cur, const Ref& key) {
    Value::Kind k = cur.kind();
    Value::Kind kk = key.kind();
    Ref next;
    if (k == Value::Kind::List) {
      if (kk != Value::Kind::Int) {
        return Fail("cannot index a list with a " + std::string(TypeName(kk)));
      }
      const Value::List& list = cur.list();
      int64_t i = key.integer();
      // A list of three takes the indexes 0 to 2; both -1 and 3 are errors.
      if (i < 0 || static_cast<uint64_t>(i) >= list.size()) {
        return Fail("index out of range: " + std::to_string(i));
      }
      next.p = &list[static_cast<size_t>(i)];
    } else if (k == Value::Kind::Map) {
      if (kk != Value::Kind::String) {
        return Fail("cannot index a map with a " + std::string(TypeName(kk)));
      }
      // A missing key gives Nil without an error, but indexing that Nil once more fails, unlike a
      // field access on Nil.
      next.p = Find(cur.map(), key.str());
    } else {
      return Fail("can't index item of type " + std::string(TypeName(k)));
    }
    cur = std::move(next);
    return true;
  }

  const Program& program_;
  std::string& out_;
  const Data* root_;
  const Data* under_;
  // Variable slots; most templates fit the inline ones, so a render allocates only its output.
  static constexpr size_t kInlineSlots = 32;
  // These must be declared before slots_, whose initial value points at them; the constructor
  // redirects it when heapSlots_ is used.
  Ref inlineSlots_[kInlineSlots];
  std::vector<Ref> heapSlots_;
  Ref* slots_ = inlineSlots_;
  std::string error_;
  int line_ = 0;
};

}  // namespace

Result<Template> Template::Compile(std::string name, std::string_view text) {
  auto program = std::make_shared<Program>();
  program->name = std::move(name);
  // Escape works on the program that Parse has filled, so the order is fixed. An error in either
  // ends the compilation and no Template is made.
  Status s = internal::Parse(text, *program);
  if (!s.ok()) return s.error();
  s = internal::Escape(*program);
  if (!s.ok()) return s.error();
  return Template(std::move(program));
}

const std::string& Template::name() const { return program_->name; }

Status Template::RenderTo(const Data& data, std::string& out) const {
  return RenderTo(data, nullptr, out);
}

Status Template::RenderTo(const Data& data, const Data* under, std::string& out) const {
  size_t before = out.size();
  // Room is asked for once, ahead of the render: with textBytes of 4000, for 6000 bytes beyond
  // what `out` already holds. Longer output still grows the string as usual.
  out.reserve(before + program_->textBytes + program_->textBytes / 2);
  Status s = Renderer(*program_, data, under, out).Run();
  // Output written before the error is taken away, so on failure `out` holds exactly what it held
  // before the call.
  if (!s.ok()) out.resize(before);
  return s;
}

Result<std::string> Template::Render(const Data& data) const {
  std::string out;
  Status s = RenderTo(data, out);
  if (!s.ok()) return s.error();
  return out;
}

void TemplateSet::Add(Template t) {
  // The name is copied first because t is moved into the map together with it. A template added
  // under a name already present replaces the old one.
  std::string name = t.name();
  templates_.insert_or_assign(std::move(name), std::move(t));
}

const Template* TemplateSet::Find(std::string_view name) const {
  auto it = templates_.find(name);
  return it == templates_.end() ? nullptr : &it->second;
}

Status TemplateSet::RenderTo(std::string_view name, const Data& data, std::string& out) const {
  return RenderTo(name, data, nullptr, out);
}

Status TemplateSet::RenderTo(std::string_view name, const Data& data, const Data* under,
                             std::string& out) const {
  const Template* t = Find(name);
  // An unknown name is an error and leaves `out` untouched.
  if (t == nullptr) return Error{"no template named \"" + std::string(name) + "\""};
  return t->RenderTo(data, under, out);
}

Result<std::string> TemplateSet::Render(std::string_view name, const Data& data) const {
  std::string out;
  Status s = RenderTo(name, data, out);
  if (!s.ok()) return s.error();
  return out;
}

Result<TemplateSet> loadTemplates(const std::vector<std::string>& names,
                                  const TemplateSource& source) {
  TemplateSet set;
  for (const std::string& name : names) {
    // The prefix is only for the source: "page.html" is read as "templates/page.html" but kept and
    // found as "page.html". The first text that cannot be read or compiled ends the loading, and
    // the templates added so far are dropped with the set.
    Result<std::string> text = source("templates/" + name);
    if (!text.ok()) return text.error();
    Result<Template> t = Template::Compile(name, *text);
    if (!t.ok()) return t.error();
    set.Add(std::move(*t));
  }
  return set;
}

Result<TemplateSet> loadTemplates(const std::vector<std::string>& names) {
  return loadTemplates(names, [](const std::string& asset) { return assets::Asset(asset); });
}

}  // namespace velto::views
