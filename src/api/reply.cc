#include "api/reply.h"

#include "api/utf8.h"

namespace velto::api {

Reply::Reply(bool success, std::string message) {
  Set("success", success);
  Set("message", std::move(message));
}

Reply& Reply::Set(std::string key, bool value) {
  members_.insert_or_assign(std::move(key), value);
  return *this;
}

Reply& Reply::Set(std::string key, std::string value) {
  members_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

std::string Reply::Body() const {
  std::string out = "{";
  for (const auto& [key, value] : members_) {
    if (out.size() > 1) out += ',';
    AppendJSONString(out, key);
    out += ':';
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      AppendJSONString(out, std::get<std::string>(value));
    }
  }
  out += '}';
  return out;
}

void AppendJSONString(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view s = raw;
  const bool valid = IsValidUtf8(s);
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  const auto flush = [&](std::size_t i) { out.append(s.substr(plain, i - plain)); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char u[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    std::size_t skip = 1;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '<':
      case '>':
      case '&':
        u[4] = kHex[c >> 4];
        u[5] = kHex[c & 0xF];
        esc = u;
        break;
      case 0xE2:
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
          esc = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          skip = 3;
        }
        break;
      default:
        if (c < 0x20) {
          u[4] = kHex[c >> 4];
          u[5] = kHex[c & 0xF];
          esc = u;
        }
    }
    if (!esc && c >= 0x80 && !valid) {
      char32_t cp;
      const std::size_t n = Utf8Length(s, i, &cp);
      if (n == 0) {
        esc = "\\ufffd";
      } else {
        i += n - 1;  // a well-formed sequence, copied as it is
        continue;
      }
    }
    if (!esc) continue;
    flush(i);
    out += esc;
    plain = i + skip;
    i += skip - 1;
  }
  flush(s.size());
  out += '"';
}

}  // namespace velto::api
