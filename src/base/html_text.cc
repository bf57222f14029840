#include "base/html_text.h"

#include "base/utf8.h"

namespace velto {
namespace {

void AppendEscaped(std::string& out, std::string_view text, HtmlNul nul, bool attribute) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '\n':
        if (!attribute) continue;
        entity = "&#10;";
        break;
      case '\r':
        if (!attribute) continue;
        entity = "&#13;";
        break;
      case '\t':
        if (!attribute) continue;
        entity = "&#9;";
        break;
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\0':
        if (nul == HtmlNul::kKeep) continue;
        entity = kUtf8Replacement;
        break;
      default:
        continue;
    }
    out.append(text.substr(start, i - start));
    out.append(entity);
    start = i + 1;
  }
  out.append(text.substr(start));
}

}  // namespace

void AppendHtmlText(std::string& out, std::string_view text, HtmlNul nul) {
  AppendEscaped(out, text, nul, /*attribute=*/false);
}

void AppendHtmlAttribute(std::string& out, std::string_view value) {
  AppendEscaped(out, value, HtmlNul::kReplace, /*attribute=*/true);
}

}  // namespace velto
