// The HTML template engine: a Go-template-like language whose placeholders are escaped for the
// place in the HTML where they stand, decided once when the template is compiled.
//
// Thread safety: a compiled Template (and a TemplateSet) is immutable; Render may be called from
// any number of threads at once. Values and data maps are plain values, not synchronised.
//
// ---------------------------------------------------------------------------------------------
// Syntax. Actions sit between "{{" and "}}"; everything else is template text.
//
//   {{/* a comment */}}            dropped; may span lines; "/*" must follow "{{" (or "{{- ")
//   {{- ...}}  {{... -}}           trim markers: "{{- " removes the white space (blank, tab,
//                                  CR, LF) just before the action, " -}}" the white space just
//                                  after it. The dash must be separated from the action by
//                                  white space ("{{-3}}" is the number -3).
//   {{PIPELINE}}                   a placeholder: the value, escaped for its context
//   {{$x := PIPELINE}}             declares $x (prints nothing); visible until the {{end}} or
//                                  {{else}} of the enclosing block, or to the template's end
//   {{$x = PIPELINE}}              assigns to a declared variable (prints nothing)
//   {{if PIPELINE}} T1 {{else if PIPELINE}} T2 {{else}} T3 {{end}}
//                                  "else if" and "else" are optional; a pipeline may declare a
//                                  variable ({{if $x := .A}}) that both branches see
//   {{range PIPELINE}} T1 {{else}} T0 {{end}}
//   {{range $e := PIPELINE}} ...   {{range $i, $e := PIPELINE}} ...
//                                  iterates a list ($i the index 0, 1, ...; $e and dot the
//                                  element) or a map in key order ($i the key); T0 runs when
//                                  there is nothing to iterate (an empty list or map, or nil).
//                                  Parallel lists: {{range $i, $t := .A}}{{index $.B $i}}{{end}}
//
// A pipeline is one command, or commands joined by "|": the value of each command is passed as
// the last argument of the next, which must be a function call. A command is one operand, or
// a function name followed by its argument operands. Operands:
//   .            dot: the data map at the top, the element inside {{range}}
//   .Key.Sub     a key of dot (and of that value, and so on)
//   $  $x  $x.Key  the root data map, a variable, a key of a variable's value
//   "text" `raw`  string literals ("..." knows \\ \" \n \r \t); 42, -7 integers; true, false
//   (PIPELINE)   a parenthesised pipeline, optionally followed by .Key (no space before it)
// Functions (no others exist; unknown names are compile errors):
//   and X Y ...   the first false argument, or the last; stops evaluating at the first false
//   or X Y ...    the first true argument, or the last; stops evaluating at the first true
//   not X         the negated truth of X
//   eq X Y ...    X equals Y, or any later argument;  ne X Y   X does not equal Y
//   lt le gt ge X Y   order of two integers or two strings
//   index X K ... X[K]..., a list by integer index or a map by string key
//   len X         bytes of a string, elements of a list or map
// Truth: nil, false, 0, "" and an empty list or map are false; everything else is true.
// {{with}}, {{define}}, {{template}}, {{block}}, {{break}} and {{continue}} do not exist.
//
// ---------------------------------------------------------------------------------------------
// Contextual escaping. The compiler follows the HTML of the template text and picks, for each
// placeholder, how its value is written (invalid UTF-8 in any value becomes U+FFFD):
//   element text                      & < > " ' escaped as entities (NUL becomes U+FFFD);
//                                     a TrustedHtml value is inserted as it is
//   <textarea>, <title> content,
//   quoted attribute values           the same entities; TrustedHtml is escaped like a string
//   URL attributes (href, src, action, formaction, cite, data, poster, ... and any name
//   holding "src", "uri" or "url"), quoted:
//     at the start of the URL         the value is taken as a URL. If it has a scheme (a ':'
//                                     before any '/', '?' or '#'), the scheme must be http,
//                                     https or mailto (any case), else the whole value becomes
//                                     "#ZgotmplZ". Bytes never valid in a URL (blank, controls,
//                                     " < > \ ^ ` { | }, non-ASCII) are percent-encoded, the
//                                     rest kept ('%' too), then & and ' are entity-escaped.
//     later in the path               the value is one path segment: all but letters, digits,
//                                     - . _ ~ ! $ & ' ( ) * + , ; = @ is percent-encoded
//                                     (so / ? # % : and blanks are encoded)
//     in the query or fragment        all but letters, digits and - . _ ~ is percent-encoded
//                                     (also right after a start-of-URL value, whose part is
//                                     then unknown)
//   inside a '...' or "..." string
//   literal of a <script> element     JavaScript string escapes: \\ \' \" \/ \n \r \t, and
//                                     \uXXXX for < > & ` other controls, DEL, U+2028, U+2029
// Placeholders anywhere else are compile errors: in element/attribute names or between
// attributes, unquoted attribute values, event-handler attributes (on...), style attributes,
// srcdoc and srcset, <style> elements, HTML comments, markup declarations, and in <script>
// outside a quoted string (code, comments, regular expressions, `template literals`).
// Control actions (if, range, else, end, declarations) may stand in text, between attributes,
// in attribute values, and in script or style code and strings, but not inside a tag name,
// a comment, a declaration, or a script regular expression or template literal. An action
// ends an attribute name ("<input {{if .X}}disabled{{end}}>" works), but text glued to its
// other side is refused. Write "name=value" without blanks around '='. A '<' right before an
// action is taken as the start of a tag name, so "<{{.X}}" is refused.
// The branches of an {{if}} (with the implicit empty {{else}}) must end in the same context,
// and a {{range}} body must end in the context it starts in; the template must end in element
// text. HTML comments, and comments inside <script> and <style> elements, are not sent: a
// script block comment becomes one blank (a line feed if it held one).
//
// ---------------------------------------------------------------------------------------------
// Errors. Compile errors and render errors are texts "<template name>:<line>: <what>", e.g.
//   index.tmpl:12: placeholder in an unquoted attribute value
//   index.tmpl:40: {{with}} is not supported
//   index.tmpl:51: {{if}} branches end in different contexts: script and element text
// Rendering: a key missing from a map, and a key of nil, give nil, which prints as nothing and
// is false. Render errors (the output is then discarded): printing a list or map, a key of a
// value that is not a map, index out of range or of the wrong type, len of a value without a
// length, comparing values of different kinds (strings and trusted HTML count as one kind; nil
// compares unequal to all but nil; lists and maps do not compare), ranging over a string,
// number or bool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace velto::views {

// HTML that the program vouches for (the sanitised rendering of a page): inserted as it is in
// element text, escaped like any string elsewhere.
struct TrustedHtml {
  std::string html;
  // When set, the HTML is this text (shared with others, not copied) and `html` is unused.
  std::shared_ptr<const std::string> shared = nullptr;
};

// A template value: nil, bool, 64-bit integer, string, trusted HTML, list or map.
class Value {
 public:
  enum class Kind : uint8_t { Nil, Bool, Int, String, Html, List, Map };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(bool b) : v_(b) {}                           // NOLINT: implicit by design
  Value(int64_t i) : v_(i) {}                        // NOLINT
  Value(int i) : v_(int64_t{i}) {}                   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(TrustedHtml h) : v_(std::move(h)) {}         // NOLINT
  Value(List l) : v_(std::move(l)) {}                // NOLINT
  Value(Map m) : v_(std::move(m)) {}                 // NOLINT

  // A list of strings, of integers, of trusted HTML fragments.
  static Value Strings(const std::vector<std::string>& items);
  static Value Ints(const std::vector<int64_t>& items);
  static Value Htmls(const std::vector<std::string>& fragments);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The truth of the value (see the header comment).
  bool truth() const;

  // Accessors; each requires the matching kind (str() accepts String and Html).
  bool boolean() const { return std::get<bool>(v_); }
  int64_t integer() const { return std::get<int64_t>(v_); }
  const std::string& str() const;
  const List& list() const { return std::get<List>(v_); }
  const Map& map() const { return std::get<Map>(v_); }

 private:
  std::variant<std::monostate, bool, int64_t, std::string, TrustedHtml, List, Map> v_;
};

// The data map handed to a template: key -> value. `.Key` reads it.
using Data = Value::Map;

namespace internal {
struct Program;
}

// A compiled template. Cheap to copy (copies share the compiled program).
class Template {
 public:
  // Parses and compiles `text`; `name` is used in error texts. Returns the template, or the
  // first compile error ("<name>:<line>: <what>").
  static Result<Template> Compile(std::string name, std::string_view text);

  const std::string& name() const;

  // Renders with `data` as dot and $, appending to `out`. On a render error returns it and
  // leaves `out` as it was before the call.
  Status RenderTo(const Data& data, std::string& out) const;
  // The same, with the keys that `data` lacks read from `under` (when not null), as if they
  // were in `data`: for `.Key`, `$.Key` and `index $ "Key"`, not for `.` or `$` as a whole
  // (its truth, len, range and comparisons see `data` alone).
  Status RenderTo(const Data& data, const Data* under, std::string& out) const;
  // Renders into a new string, or returns the render error.
  Result<std::string> Render(const Data& data) const;

 private:
  explicit Template(std::shared_ptr<const internal::Program> program)
      : program_(std::move(program)) {}
  std::shared_ptr<const internal::Program> program_;
};

// Templates by name.
class TemplateSet {
 public:
  // Adds or replaces the template under its name.
  void Add(Template t);
  // The template of that name, or nullptr.
  const Template* Find(std::string_view name) const;
  // Renders the named template; errors: `no template named "<name>"` or the render error.
  Result<std::string> Render(std::string_view name, const Data& data) const;
  Status RenderTo(std::string_view name, const Data& data, std::string& out) const;
  Status RenderTo(std::string_view name, const Data& data, const Data* under,
                  std::string& out) const;
  size_t size() const { return templates_.size(); }

 private:
  std::map<std::string, Template, std::less<>> templates_;
};

// Reads the text of an asset by its full name ("templates/index.tmpl").
using TemplateSource = std::function<Result<std::string>(const std::string& assetName)>;

// For each name in order: reads "templates/" + name from `source` and compiles it under that
// name. Returns the set, or the first error: the source's error unchanged, or the compile error.
// The caller stops the process with it.
Result<TemplateSet> loadTemplates(const std::vector<std::string>& names,
                                  const TemplateSource& source);
// The same, reading from the embedded assets (velto::assets::Asset).
Result<TemplateSet> loadTemplates(const std::vector<std::string>& names);

}  // namespace velto::views
