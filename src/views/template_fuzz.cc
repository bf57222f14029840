// Fuzz target for the template compiler, renderer and escapers. The input is a template text,
// a NUL byte, and a value. Every escaper's output must be valid UTF-8 and free of the bytes
// that would end its place; a template that compiles must render (or fail cleanly) with the
// value in every key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "views/template.h"
#include "views/template_escape.h"

namespace {

using namespace velto::views;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckEscapers(std::string_view v) {
  std::string out;
  internal::AppendHtmlEscaped(out, v);
  Check(velto::IsValidUtf8(out) &&
        out.find_first_of(std::string_view("<>\"'\0", 5)) == std::string::npos);

  out.clear();
  internal::AppendJsStringEscaped(out, v);
  Check(velto::IsValidUtf8(out) && out.find_first_of("<>&`\n\r") == std::string::npos);
  Check(out.find("\xE2\x80\xA8") == std::string::npos &&
        out.find("\xE2\x80\xA9") == std::string::npos);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\') {
      ++i;
      Check(i < out.size());
    } else {
      Check(out[i] != '"' && out[i] != '\'');
    }
  }

  out.clear();
  internal::AppendUrlQueryEscaped(out, v);
  Check(out.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") ==
        std::string::npos);

  for (bool start : {false, true}) {
    out.clear();
    if (start) {
      internal::AppendUrlStartEscaped(out, v);
    } else {
      internal::AppendUrlPathEscaped(out, v);
    }
    for (unsigned char c : out) Check(c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>');
  }
  if (internal::HasUnsafeScheme(v)) {
    out.clear();
    internal::AppendUrlStartEscaped(out, v);
    Check(out == "#ZgotmplZ");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view text = input.substr(0, nul);
  std::string_view value = nul == std::string_view::npos ? input : input.substr(nul + 1);
  CheckEscapers(value);

  velto::Result<Template> t = Template::Compile("f", text);
  if (!t.ok()) {
    Check(t.error().message.starts_with("f:"));
    return 0;
  }
  Data d;
  for (const char* key : {"A", "B", "V"}) d[key] = std::string(value);
  d["H"] = TrustedHtml{std::string(value)};
  d["L"] = Value::Strings({std::string(value), "x"});
  d["N"] = static_cast<int64_t>(value.size());
  d["T"] = !value.empty();
  d["M"] = Value::Map{{"K", std::string(value)}};
  std::string out = "x";
  velto::Status s = t->RenderTo(d, out);
  if (!s.ok()) Check(out == "x" && s.message().starts_with("f:"));
  return 0;
}
