// A strict JSON reader (RFC 8259) that drives an event handler, for the page-file reader.
// Internal to the page module.
//
// The handler has the callbacks of Boost.JSON's basic_parser handlers (on_object_begin,
// on_object_end, on_array_begin, on_array_end, on_key, on_string, on_int64, on_bool, on_null;
// on_key_part and on_string_part are never called: every key and string arrives whole), so one
// handler can run under either reader; the page tests check that both give the same outcome.
// What it accepts is what basic_parser accepts with default options (no comments, no trailing
// commas, every \u escape well formed, at most 32 nested objects and arrays, whitespace only
// after the value), with one exception: inside a key or string, a byte that is not part of
// valid UTF-8 and a \u escape of a surrogate that is not half of a pair are each read as
// U+FFFD, the replacement character (the page-file writer writes such bytes as \ufffd), so a
// page file holding them is read rather than taken for damaged. Numbers are checked for their
// form and reported through on_int64 with the value 0 (the page file has no numbers to keep).
//
// Why not basic_parser itself: once a string holds one escape, it copies the rest of that
// string a byte at a time, and every text in a page file has escapes (line feeds, tabs,
// \u003c for each "<" of the rendering), which made reading a page file the largest cost of
// a page view. This reader finds the end of a run of plain bytes sixteen at a time and hands
// strings without escapes to the handler without copying them.
//
// A handler may also ask for the bytes as the text holds them (for a writer that copies them
// rather than encoding the values again): with a member wants_raw(), the reader calls
// raw_object_begin(p) and raw_object_end(p) with p on the brace before on_object_begin and
// on_object_end, and, for a string value while wants_raw() is true, raw_string(bytes,
// canonical) before on_string, where bytes run from the opening to the closing quote and
// canonical says whether AppendJsonString (base/json_string.h) writes the decoded value as
// exactly those bytes.
//
// A handler with a member string_target() has each string value that it keeps decoded straight
// into the string that this returns (cleared, or nullptr for none: then on_string as usual), and
// is then told with on_string_decoded(size, ec) instead of on_string.
//
// Not thread-safe per object; any number of readers may run at once.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_string.h"
#include "base/utf8.h"

namespace velto::page::internal {

template <class Handler>
concept WantsRawJson = requires(Handler& h) { h.wants_raw(); };
template <class Handler>
concept DecodesInPlace = requires(Handler& h) { h.string_target(); };

template <class Handler>
class JsonReader {
 public:
  JsonReader(std::string_view text, Handler& handler)
      : p_(text.data()), end_(text.data() + text.size()), h_(handler) {}

  // Reads the whole text. True on success. On failure error() is the reason ("syntax error",
  // "incomplete JSON", "invalid UTF-8", "extra data", ...), or empty when the handler refused a
  // callback (the handler then holds its own reason).
  bool Read() {
    if (!h_.on_document_begin(ec_)) return Refused();
    SkipSpace();
    if (!Value(0)) return false;
    SkipSpace();
    if (p_ != end_) return Fail("extra data");
    if (!h_.on_document_end(ec_)) return Refused();
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  static constexpr int kMaxDepth = 32;

  bool Fail(const char* reason) {
    error_ = reason;
    return false;
  }
  bool Refused() {
    error_.clear();
    return false;
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Value(int depth) {
    if (p_ == end_) return Fail("incomplete JSON");
    switch (*p_) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String(/*key=*/false);
      case 't':
        return Literal("true", 4) && (h_.on_bool(true, ec_) || Refused());
      case 'f':
        return Literal("false", 5) && (h_.on_bool(false, ec_) || Refused());
      case 'n':
        return Literal("null", 4) && (h_.on_null(ec_) || Refused());
      default:
        return Number();
    }
  }

  bool Literal(const char* word, std::size_t n) {
    const auto left = static_cast<std::size_t>(end_ - p_);
    const std::size_t k = left < n ? left : n;
    if (std::memcmp(p_, word, k) != 0) return Fail("syntax error");
    if (k < n) return Fail("incomplete JSON");
    p_ += n;
    return true;
  }

  bool Object(int depth) {
    if (depth > kMaxDepth) return Fail("too deep");
    if constexpr (WantsRawJson<Handler>) h_.raw_object_begin(p_);
    if (!h_.on_object_begin(ec_)) return Refused();
    ++p_;
    SkipSpace();
    std::size_t size = 0;
    if (p_ < end_ && *p_ == '}') return ObjectEnd(size);
    for (;;) {
      if (p_ == end_) return Fail("incomplete JSON");
      if (*p_ != '"') return Fail("syntax error");
      if (!String(/*key=*/true)) return false;
      SkipSpace();
      if (p_ == end_) return Fail("incomplete JSON");
      if (*p_ != ':') return Fail("syntax error");
      ++p_;
      SkipSpace();
      if (!Value(depth)) return false;
      ++size;
      SkipSpace();
      if (p_ == end_) return Fail("incomplete JSON");
      if (*p_ == '}') return ObjectEnd(size);
      if (*p_ != ',') return Fail("syntax error");
      ++p_;
      SkipSpace();
    }
  }

  // The closing brace at p_.
  bool ObjectEnd(std::size_t size) {
    if constexpr (WantsRawJson<Handler>) h_.raw_object_end(p_);
    ++p_;
    return h_.on_object_end(size, ec_) || Refused();
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return Fail("too deep");
    if (!h_.on_array_begin(ec_)) return Refused();
    ++p_;
    SkipSpace();
    std::size_t size = 0;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return h_.on_array_end(size, ec_) || Refused();
    }
    for (;;) {
      if (!Value(depth)) return false;
      ++size;
      SkipSpace();
      if (p_ == end_) return Fail("incomplete JSON");
      if (*p_ == ']') {
        ++p_;
        return h_.on_array_end(size, ec_) || Refused();
      }
      if (*p_ != ',') return Fail("syntax error");
      ++p_;
      SkipSpace();
    }
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? with an exponent that fits in an int.
  bool Number() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return Fail("incomplete JSON");
    }
    if (!Digit(*p_)) return Fail("syntax error");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return Fail("incomplete JSON");
      if (!Digit(*p_)) return Fail("syntax error");
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Fail("incomplete JSON");
      if (!Digit(*p_)) return Fail("syntax error");
      int64_t exponent = 0;
      for (; p_ < end_ && Digit(*p_); ++p_) {
        exponent = exponent * 10 + (*p_ - '0');
        if (exponent > 2147483647) return Fail("exponent overflow");
      }
    }
    return h_.on_int64(0, {}, ec_) || Refused();
  }

  static int Hex(char c) {
    static constexpr auto kHex = [] {
      std::array<int8_t, 256> t{};
      for (auto& v : t) v = -1;
      for (int i = 0; i < 10; ++i) t[static_cast<std::size_t>('0' + i)] = static_cast<int8_t>(i);
      for (int i = 0; i < 6; ++i) {
        t[static_cast<std::size_t>('a' + i)] = static_cast<int8_t>(10 + i);
        t[static_cast<std::size_t>('A' + i)] = static_cast<int8_t>(10 + i);
      }
      return t;
    }();
    return kHex[static_cast<unsigned char>(c)];
  }

  // Four hexadecimal digits at p_ (after "\u"); -1 with the error set when they are not.
  int32_t Hex4() {
    if (end_ - p_ < 4) {
      for (const char* q = p_; q < end_; ++q) {
        if (Hex(*q) < 0) return Fail("expected hex digit"), -1;
      }
      return Fail("incomplete JSON"), -1;
    }
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = Hex(p_[i]);
      if (d < 0) return Fail("expected hex digit"), -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  // The common escapes at p_ (on the backslash) decoded without a closer look: a one-letter
  // escape, or \u with four hexadecimal digits outside the surrogates. Returns the code point
  // and moves past the escape; -1, without moving, for anything else (which Escape or
  // EscapeLength then decode or refuse).
  int32_t QuickEscape() {
    const auto left = end_ - p_;
    if (left >= 6 && p_[1] == 'u') {
      const int d1 = Hex(p_[2]), d2 = Hex(p_[3]), d3 = Hex(p_[4]), d4 = Hex(p_[5]);
      if ((d1 | d2 | d3 | d4) < 0) return -1;
      const int32_t u = (d1 << 12) | (d2 << 8) | (d3 << 4) | d4;
      if (u >= 0xD800 && u <= 0xDFFF) return -1;
      p_ += 6;
      return u;
    }
    if (left < 2) return -1;
    int32_t u;
    switch (p_[1]) {
      case '"':
        u = '"';
        break;
      case '\\':
        u = '\\';
        break;
      case '/':
        u = '/';
        break;
      case 'b':
        u = '\b';
        break;
      case 'f':
        u = '\f';
        break;
      case 'n':
        u = '\n';
        break;
      case 'r':
        u = '\r';
        break;
      case 't':
        u = '\t';
        break;
      default:
        return -1;
    }
    p_ += 2;
    return u;
  }

  // The escape after a backslash at p_ - 1, appended to *out_.
  bool Escape() {
    if (p_ == end_) return Fail("incomplete JSON");
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *out_ += c;
        return true;
      case 'b':
        *out_ += '\b';
        return true;
      case 'f':
        *out_ += '\f';
        return true;
      case 'n':
        *out_ += '\n';
        return true;
      case 'r':
        *out_ += '\r';
        return true;
      case 't':
        *out_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return Fail("syntax error");
    }
    const int32_t u1 = Hex4();
    if (u1 < 0) return false;
    if (u1 < 0xD800 || u1 > 0xDFFF) {
      AppendUtf8(*out_, static_cast<char32_t>(u1));
      return true;
    }
    AppendUtf8(*out_, SurrogateCodePoint(u1));
    return true;
  }

  // After the escape of the surrogate u1: the code point of the pair when u1 leads and the
  // escape of a trailing surrogate follows (which is then consumed), else U+FFFD for a lone
  // surrogate (nothing more consumed: what follows is read on its own).
  uint32_t SurrogateCodePoint(int32_t u1) {
    if (u1 <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      int32_t u2 = 0;
      for (int i = 2; i < 6 && u2 >= 0; ++i) {
        const int d = Hex(p_[i]);
        u2 = d < 0 ? -1 : u2 * 16 + d;
      }
      if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
        p_ += 6;
        return 0x10000 + ((static_cast<uint32_t>(u1) - 0xD800) << 10) +
               (static_cast<uint32_t>(u2) - 0xDC00);
      }
    }
    return 0xFFFD;
  }

  // The decoded length of the escape after a backslash at p_ - 1, checked exactly as Escape
  // checks it (the tests hold both to Boost.JSON); 0 with the error set when it is not valid.
  std::size_t EscapeLength() {
    if (p_ == end_) return Fail("incomplete JSON"), 0;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return 1;
      case 'u':
        break;
      default:
        return Fail("syntax error"), 0;
    }
    const int32_t u1 = Hex4();
    if (u1 < 0) return 0;
    if (u1 < 0xD800 || u1 > 0xDFFF) return u1 < 0x80 ? 1 : u1 < 0x800 ? 2 : 3;
    return SurrogateCodePoint(u1) == 0xFFFD ? kUtf8Replacement.size() : 4;
  }

  // A string value that the handler does not keep: checked like any other, and only its
  // decoded length handed over (on_string_size), without copying.
  bool MeasuredString() {
    ++p_;
    std::size_t length = 0;
    for (;;) {
      const char* run = p_;
      p_ = ScanPlainJson<false>(p_, end_);
      length += static_cast<std::size_t>(p_ - run);
      if (p_ == end_) return Fail("incomplete JSON");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c >= 0x80) {
        const std::size_t n = Utf8SequenceLength({p_, static_cast<std::size_t>(end_ - p_)}, 0);
        p_ += n == 0 ? 1 : n;
        length += n == 0 ? kUtf8Replacement.size() : n;
        continue;
      }
      if (c < 0x20) return Fail("syntax error");
      if (int32_t u = QuickEscape(); u >= 0) {
        length += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        continue;
      }
      ++p_;
      const std::size_t n = EscapeLength();
      if (n == 0) return false;
      length += n;
    }
    ++p_;
    return h_.on_string_size(length, ec_) || Refused();
  }

  // A string at p_ (on its opening quote), handed whole to on_key or on_string.
  bool String(bool key) {
    if (!key && !h_.keeps_string()) return MeasuredString();
    if constexpr (WantsRawJson<Handler>) {
      if (!key && h_.wants_raw()) return DecodedString<true>(key);
    }
    return DecodedString<false>(key);
  }

  // Whether AppendJsonString writes the code point `u` as the escape at `at` (on its
  // backslash, `length` bytes long).
  static bool CanonicalEscape(const char* at, int32_t u, std::ptrdiff_t length) {
    switch (u) {
      case '"':
      case '\\':
        return length == 2 && at[1] == u;
      case '\n':
        return length == 2 && at[1] == 'n';
      case '\r':
        return length == 2 && at[1] == 'r';
      case '\t':
        return length == 2 && at[1] == 't';
      default:
        break;
    }
    if (u >= 0x20 && u != '<' && u != '>' && u != '&' && u != 0x2028 && u != 0x2029) return false;
    if (length != 6) return false;
    for (int i = 2; i < 6; ++i) {
      if (at[i] >= 'A' && at[i] <= 'F') return false;  // the writer's hex is lower-case
    }
    return true;
  }

  // The closing quote of the string whose bytes begin at p_ (a quote after an even number of
  // backslashes), or end_.
  const char* ClosingQuote() const {
    for (const char* q = p_;; ++q) {
      q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
      if (q == nullptr) return end_;
      const char* b = q;
      while (b > p_ && b[-1] == '\\') --b;
      if ((q - b) % 2 == 0) return q;
    }
  }

  template <bool kRaw>
  bool DecodedString(bool key) {
    const char* const open = p_;
    [[maybe_unused]] bool canonical = true;
    // A handler that keeps the value in a string of its own has it decoded there, not copied.
    std::string* target = nullptr;
    if constexpr (DecodesInPlace<Handler>) {
      if (!key) target = h_.string_target();
    }
    std::string& decoded = target != nullptr ? *target : scratch_;
    out_ = &decoded;
    ++p_;
    // Room for the value at once (escapes only shorten it; only bytes that are not UTF-8 grow),
    // so that a big text is not held in a buffer grown to twice its length.
    if (target != nullptr) target->reserve(static_cast<std::size_t>(ClosingQuote() - p_));
    const char* run = p_;  // start of the bytes not yet copied
    bool escaped = false;
    for (;;) {
      // Checked for the writer's form, a string stops also at each < > and &.
      p_ = ScanPlainJson<kRaw>(p_, end_);
      if (p_ == end_) return Fail("incomplete JSON");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      std::size_t n = 0;
      if (c >= 0x80 &&
          (n = Utf8SequenceLength({p_, static_cast<std::size_t>(end_ - p_)}, 0)) != 0) {
        if constexpr (kRaw) {
          // U+2028 and U+2029 are written escaped.
          if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p_[1]) == 0x80 &&
              (static_cast<unsigned char>(p_[2]) & 0xFE) == 0xA8) {
            canonical = false;
          }
        }
        p_ += n;
        continue;
      }
      if constexpr (kRaw) {
        if (c == '<' || c == '>' || c == '&') {
          canonical = false;  // written escaped
          ++p_;
          continue;
        }
      }
      if (c < 0x20) return Fail("syntax error");
      if (!escaped) {
        decoded.clear();
        escaped = true;
      }
      decoded.append(run, static_cast<std::size_t>(p_ - run));
      if (c >= 0x80) {
        decoded += kUtf8Replacement;  // a byte that is not UTF-8
        ++p_;
        if constexpr (kRaw) canonical = false;  // the writer writes \ufffd
      } else {
        const char* const at = p_;
        if (const int32_t u = QuickEscape(); u >= 0) {
          if constexpr (kRaw) canonical = canonical && CanonicalEscape(at, u, p_ - at);
          AppendUtf8(decoded, static_cast<char32_t>(u));
        } else {
          ++p_;
          if (!Escape()) return false;
          if constexpr (kRaw) canonical = false;  // a surrogate: the writer never writes one
        }
      }
      run = p_;
    }
    boost::json::string_view value;
    if (escaped || target != nullptr) {
      decoded.append(run, static_cast<std::size_t>(p_ - run));
      value = boost::json::string_view(decoded.data(), decoded.size());
    } else {
      value = boost::json::string_view(run, static_cast<std::size_t>(p_ - run));
    }
    ++p_;
    if constexpr (kRaw) {
      h_.raw_string(std::string_view(open, static_cast<std::size_t>(p_ - open)), canonical);
    }
    if constexpr (DecodesInPlace<Handler>) {
      if (target != nullptr) return h_.on_string_decoded(decoded.size(), ec_) || Refused();
    }
    const bool ok =
        key ? h_.on_key(value, value.size(), ec_) : h_.on_string(value, value.size(), ec_);
    return ok || Refused();
  }

  const char* p_;
  const char* end_;
  Handler& h_;
  boost::json::error_code ec_;
  std::string scratch_;        // a decoded string the handler has no place for
  std::string* out_ = &scratch_;  // where the string being read is decoded
  std::string error_;
};

}  // namespace velto::page::internal
