// The compiled form of a template, shared by the parser, the context pass and the renderer.
// Not part of the module's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "views/template.h"

namespace velto::views::internal {

enum class Func : uint8_t { And, Or, Not, Eq, Ne, Lt, Le, Gt, Ge, Index, Len };

// An operand or a function call, with the keys read from its value afterwards.
struct Expr {
  enum class Kind : uint8_t { Dot, Var, Const, Call };
  Kind kind = Kind::Dot;
  Func func = Func::And;   // Call
  int slot = 0;            // Var: index in the variable slots ($ is slot 0)
  Value constant;          // Const
  std::vector<Expr> args;  // Call
  std::vector<std::string> fields;
};

// How a placeholder's value is written; chosen by the context pass.
enum class Escaper : uint8_t { Html, HtmlNoTrust, UrlStart, UrlPath, UrlQuery, JsString };

struct Node;
using Block = std::vector<Node>;

struct Branch {
  int declSlot = -1;  // the variable the condition's pipeline declares or assigns, or -1
  Expr cond;
  Block body;
  int line = 0;
};

struct Node {
  enum class Kind : uint8_t { Text, Output, Set, If, Range };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;                 // Text
  Expr expr;                        // Output, Set, Range
  Escaper escaper = Escaper::Html;  // Output
  int slot = -1;                    // Set: the target variable
  std::vector<Branch> branches;     // If
  int keySlot = -1;                 // Range: $i or -1
  int valSlot = -1;                 // Range: $e or -1
  Block body;                       // Range
  Block elseBody;                   // If, Range
};

struct Program {
  std::string name;
  Block root;
  int slots = 1;
  size_t textBytes = 0;  // template text sent per render, a hint for reserving the output
};

// Parses `text` into a program (not yet escaped). Errors are "<name>:<line>: <what>".
Status Parse(std::string_view text, Program& program);

// Decides the escaper of every placeholder and strips comments from the template text.
Status Escape(Program& program);

}  // namespace velto::views::internal
