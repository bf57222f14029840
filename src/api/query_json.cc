#include "api/query_json.h"

#include <utf8proc.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/utf8.h"

namespace velto::api {
namespace {

namespace json = boost::json;

// One member of the record as the binder sees it: its key and where its value goes (a text, a
// flag or a version key).
struct Member {
  std::string_view key;
  std::string QueryJSON::*text = nullptr;
  bool QueryJSON::*flag = nullptr;
  std::optional<int64_t> QueryJSON::*version = nullptr;
};

constexpr Member kPageMember{"page", &QueryJSON::Page, nullptr};
constexpr std::array<Member, 6> kUpdateMembers{{
    kPageMember,
    {"new_text", &QueryJSON::NewText, nullptr},
    {"is_encrypted", nullptr, &QueryJSON::IsEncrypted},
    {"is_primed", nullptr, &QueryJSON::IsPrimed},
    {"meta", &QueryJSON::Meta, nullptr},
    {"base", nullptr, nullptr, &QueryJSON::Base},
}};
constexpr std::array<Member, 1> kPageMembers{{kPageMember}};
constexpr std::array<Member, 2> kPassphraseMembers{{
    kPageMember,
    {"passphrase", &QueryJSON::Passphrase, nullptr},
}};
constexpr std::array<Member, 1> kSearchMembers{{{"q", &QueryJSON::Q, nullptr}}};

std::span<const Member> MembersOf(Shape shape) {
  switch (shape) {
    case Shape::kUpdate:
      return kUpdateMembers;
    case Shape::kPassphrase:
      return kPassphraseMembers;
    case Shape::kSearch:
      return kSearchMembers;
    case Shape::kPage:
      break;
  }
  return kPageMembers;
}

// Letters are equal ignoring case when they are the same or map to the same lower or upper
// case (so the long s matches s and the Kelvin sign matches k).
bool SameLetterIgnoringCase(char32_t a, char32_t b) {
  if (a == b) return true;
  const auto la = utf8proc_tolower(static_cast<utf8proc_int32_t>(a));
  const auto lb = utf8proc_tolower(static_cast<utf8proc_int32_t>(b));
  if (la == lb) return true;
  return utf8proc_toupper(static_cast<utf8proc_int32_t>(a)) ==
         utf8proc_toupper(static_cast<utf8proc_int32_t>(b));
}

bool EqualIgnoringCase(std::string_view key, std::string_view name) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    char32_t a, b;
    std::size_t n = Utf8Decode(key, i, &a);
    std::size_t m = Utf8Decode(name, j, &b);
    if (n == 0 || m == 0) {
      if (key[i] != name[j]) return false;
      n = m = 1;
    } else if (!SameLetterIgnoringCase(a, b)) {
      return false;
    }
    i += n;
    j += m;
  }
  return i == key.size() && j == name.size();
}

const Member* FindMember(std::span<const Member> members, std::string_view key) {
  for (const Member& m : members) {
    if (m.key == key) return &m;
  }
  for (const Member& m : members) {
    if (EqualIgnoringCase(key, m.key)) return &m;
  }
  return nullptr;
}

// Rewrites \uXXXX escapes of lone UTF-16 surrogates in JSON strings as \ufffd, since the parser
// refuses them while they are valid JSON text. Returns nothing when the body holds none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view body) {
  const auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > body.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = body[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  };
  std::optional<std::string> out;
  std::size_t copied = 0;  // body[0, copied) is already in *out
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= body.size()) continue;
    if (body[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    const int u1 = hex4(i + 2);
    if (u1 < 0xD800 || u1 > 0xDFFF) {
      i += 1;
      continue;
    }
    if (u1 <= 0xDBFF && i + 7 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u') {
      const int u2 = hex4(i + 8);
      if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
        i += 11;  // a well-formed pair
        continue;
      }
    }
    if (!out) out.emplace().reserve(body.size());
    out->append(body.substr(copied, i - copied));
    out->append("\\ufffd");
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(body.substr(copied));
  return out;
}

// The parser's handler: binds the members of the top-level object as they stream past, so no
// document tree is built (a text of 100 MB is stored once, and deep nesting costs no recursion).
class Binder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Binder(std::span<const Member> members) : members_(members) {}

  QueryJSON& record() { return record_; }
  const std::string& problem() const { return problem_; }
  std::span<const Member> members() const { return members_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code& ec) { return Open("array", ec); }
  bool on_array_end(std::size_t, json::error_code&) { return Close(); }
  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return Open("object", ec);
  }
  bool on_object_end(std::size_t, json::error_code&) { return Close(); }

  bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!Scalar("string", ec)) return false;
    if (target_ && (target_->text || target_->version)) {
      std::string& dst = target_->text ? record_.*(target_->text) : digits_;
      if (n == s.size()) dst.clear();  // the first part of this value
      dst.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    if (target_ && target_->text) touched_[target_ - members_.data()] = true;
    if (target_ && target_->version) {
      int64_t key = 0;
      const char* end = digits_.data() + digits_.size();
      const auto [stop, err] = std::from_chars(digits_.data(), end, key);
      if (digits_.empty() || err != std::errc() || stop != end) return WantVersion("a string", ec);
      record_.*(target_->version) = key;
    }
    target_ = nullptr;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    target_ = FindMember(members_, key_);
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code& ec) { return Scalar("number", ec); }
  bool on_int64(int64_t v, json::string_view, json::error_code& ec) { return Number(v, ec); }
  bool on_uint64(uint64_t v, json::string_view, json::error_code& ec) {
    if (v > static_cast<uint64_t>(INT64_MAX)) return Number(std::nullopt, ec);
    return Number(static_cast<int64_t>(v), ec);
  }
  bool on_double(double, json::string_view, json::error_code& ec) {
    return Number(std::nullopt, ec);
  }
  bool on_bool(bool b, json::error_code& ec) {
    if (!Scalar("boolean", ec)) return false;
    if (target_ && target_->flag) record_.*(target_->flag) = b;
    target_ = nullptr;
    return true;
  }
  bool on_null(json::error_code&) {
    target_ = nullptr;  // null leaves a member as it was; a null document is the empty record
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // Marks the string members that were bound, so that only they are checked for UTF-8.
  bool touched(std::size_t i) const { return touched_[i]; }

 private:
  // A value of `kind` arrives; fails when it is the document itself or a member's value of the
  // wrong type.
  bool Scalar(const char* kind, json::error_code& ec) {
    const std::string a_kind =
        (kind[0] == 'a' || kind[0] == 'o' ? "an " : "a ") + std::string(kind);
    if (depth_ == 0) return Fail("cannot bind " + a_kind + " to the request", ec);
    if (depth_ == 1 && target_) {
      const bool is_text = target_->text != nullptr;
      if (target_->version) {
        if (std::string_view(kind) == "string" || std::string_view(kind) == "number") return true;
        return WantVersion(a_kind.c_str(), ec);
      }
      const bool fits =
          is_text ? std::string_view(kind) == "string" : std::string_view(kind) == "boolean";
      if (!fits) {
        return Fail("cannot bind " + a_kind + " to \"" + std::string(target_->key) + "\" (want a " +
                        (is_text ? "string" : "boolean") + ")",
                    ec);
      }
    }
    return true;
  }
  // A number arrives: `value` when it is an integer in the signed 64-bit range.
  bool Number(std::optional<int64_t> value, json::error_code& ec) {
    if (!Scalar("number", ec)) return false;
    if (depth_ == 1 && target_ && target_->version) {
      if (!value) return WantVersion("a number", ec);
      record_.*(target_->version) = *value;
    }
    target_ = nullptr;
    return true;
  }
  bool WantVersion(const char* a_kind, json::error_code& ec) {
    return Fail("cannot bind " + std::string(a_kind) + " to \"" + std::string(target_->key) +
                    "\" (want a version key: an integer, or a string of its digits)",
                ec);
  }
  bool Open(const char* kind, json::error_code& ec) {
    if (!Scalar(kind, ec)) return false;
    target_ = nullptr;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool Fail(std::string why, json::error_code& ec) {
    problem_ = std::move(why);
    ec = json::error::syntax;  // replaced by problem_ for the caller
    return false;
  }

  std::span<const Member> members_;
  QueryJSON record_;
  std::size_t depth_ = 0;  // 1 inside the top-level object
  const Member* target_ = nullptr;
  std::string key_;
  std::string problem_;
  std::string digits_;  // a version key given as a string, as it arrives
  std::array<bool, kUpdateMembers.size()> touched_{};
};

}  // namespace

Result<QueryJSON> BindQueryJSON(std::string_view body, Shape shape) {
  const std::optional<std::string> rewritten = ReplaceLoneSurrogates(body);
  if (rewritten) body = *rewritten;

  json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  opts.allow_invalid_utf8 = true;
  json::basic_parser<Binder> parser(opts, MembersOf(shape));
  json::error_code ec;
  // Stops at the end of the first complete value; the rest of the body is never looked at.
  parser.write_some(false, body.data(), body.size(), ec);
  if (ec) {
    if (!parser.handler().problem().empty()) return Error{parser.handler().problem()};
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error{"empty body"};
    return Error{ec.message()};
  }
  Binder& binder = parser.handler();
  QueryJSON& q = binder.record();
  const auto members = binder.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].text && binder.touched(i)) {
      std::string& s = q.*(members[i].text);
      if (!IsValidUtf8(s)) s = ToValidUtf8(s);
      // Built from parts, a big text has up to twice the room it needs; the request keeps it
      // through the save, so the spare room goes back now.
      if (s.size() >= (64u << 10) && s.capacity() > s.size() + s.size() / 8) s.shrink_to_fit();
    }
  }
  return std::move(q);
}

std::string FormatQueryJSON(const QueryJSON& q, Shape shape) {
  std::string out = "{";
  bool first = true;
  for (const Member& m : MembersOf(shape)) {
    if (m.version) continue;
    if (!first) out += ' ';
    first = false;
    if (m.flag) {
      out += (q.*(m.flag)) ? "true" : "false";
    } else if (m.text == &QueryJSON::Passphrase) {
      out += q.Passphrase.empty() ? "" : "********";
    } else {
      out += q.*(m.text);
    }
  }
  out += '}';
  return out;
}

}  // namespace velto::api
