/*
 * Checks how request bodies bind into a QueryJSON and how such a record is printed, by comparing
 * results with written-out expectations. Two tables drive most of the binding tests: bodies that
 * must bind are compared through Same and shown through Show on a mismatch, and bodies that must
 * fail are compared by exact error text. Two further tests cover a text of three million bytes and
 * the printed line. The cases share no state, so a new one can go anywhere in its table.
 */
#include "api/query_json.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::api {
namespace {

// One body that must bind. The whole record is compared, so a case also proves that members
// outside its shape were left empty, as when "passphrase":7 is sent with Shape::kPage.
struct BindCase {
  const char* why;
  std::string body;
  Shape shape;
  // Filled by position in the order of QueryJSON's members, with Base seventh and Q eighth; those
  // left out take their defaults. Swapping two string members in the record would still compile
  // but change what these rows expect.
  QueryJSON want;
};

// Compares by hand, so a member added to QueryJSON must be added here too, or a wrong value in it
// goes unnoticed. Base is compared as an optional: a bound 0 differs from an absent base, which
// the "base zero" case relies on.
bool Same(const QueryJSON& a, const QueryJSON& b) {
  return a.Page == b.Page && a.NewText == b.NewText && a.IsEncrypted == b.IsEncrypted &&
         a.IsPrimed == b.IsPrimed && a.Meta == b.Meta && a.Passphrase == b.Passphrase &&
         a.Base == b.Base && a.Q == b.Q;
}

// Booleans come out as 1 or 0, and an absent base as "none" so that it can be told from 0. Unlike
// FormatQueryJSON this prints the passphrase as it is, so it suits test data only.
std::string Show(const QueryJSON& q) {
  return "{page=" + q.Page + " new_text=" + q.NewText + " enc=" + std::to_string(q.IsEncrypted) +
         " primed=" + std::to_string(q.IsPrimed) + " meta=" + q.Meta + " pass=" + q.Passphrase +
         " base=" + (q.Base ? std::to_string(*q.Base) : "none") + " q=" + q.Q + "}";
}

TEST(BindQueryJSON, Binds) {
  // Some rows depend on exact values. In "later duplicate wins" the second key matches only when
  // case is ignored, yet it replaces the exact match before it. The key 1700000000123456789 is odd
  // and far above 2^53, so a detour through a double would round it and fail the comparison. The
  // 9000 brackets sit inside one object, making 9001 levels, below kMaxJSONDepth. Literals such as
  // "a\xFF" "b" are split because b is a hex digit and would otherwise be read as part of the
  // escape.
  const BindCase cases[] = {
      {"all update members",
       R"({"page":"p","new_text":"t","is_encrypted":true,"is_primed":true,"meta":"m"})",
       Shape::kUpdate,
       {"p", "t", true, true, "m", ""}},
      {"absent members stay empty", R"({})", Shape::kUpdate, {}},
      {"null is the empty record", "null", Shape::kUpdate, {}},
      {"null then garbage", "null xyz", Shape::kPage, {}},
      {"first value decoded, garbage after ignored",
       R"({"page":"a"}{"page":"b"} not json)",
       Shape::kPage,
       {"a", "", false, false, "", ""}},
      {"leading white space",
       " \r\n\t{\"page\":\"a\"}",
       Shape::kPage,
       {"a", "", false, false, "", ""}},
      {"keys in other case",
       R"({"PAGE":"a","New_Text":"t","IS_PRIMED":true})",
       Shape::kUpdate,
       {"a", "t", false, true, "", ""}},
      // The long s folds to s and so matches "passphrase" ignoring case.
      {"Unicode case folding",
       "{\"pa\xC5\xBF\x73phrase\":\"x\"}",
       Shape::kPassphrase,
       {"", "", false, false, "", "x"}},
      {"later duplicate wins",
       R"({"page":"a","Page":"b"})",
       Shape::kPage,
       {"b", "", false, false, "", ""}},
      {"unknown keys of any type ignored",
       R"({"x":[1,{"y":null}],"z":5,"page":"a","w":"s"})",
       Shape::kPage,
       {"a", "", false, false, "", ""}},
      {"keys outside the shape are unknown",
       R"({"page":"a","passphrase":7,"new_text":1})",
       Shape::kPage,
       {"a", "", false, false, "", ""}},
      {"member null stays empty", R"({"page":null,"is_primed":null})", Shape::kUpdate, {}},
      {"nested key named like a member is not bound", R"({"x":{"page":"no"}})", Shape::kPage, {}},
      {"escapes decoded",
       R"({"page":"a\"b\\c\u00e9\n"})",
       Shape::kPage,
       {"a\"b\\c\xC3\xA9\n", "", false, false, "", ""}},
      {"surrogate pair",
       R"({"page":"\ud83d\ude00"})",
       Shape::kPage,
       {"\xF0\x9F\x98\x80", "", false, false, "", ""}},
      {"lone surrogate becomes U+FFFD",
       R"({"page":"a\ud800b\udc00"})",
       Shape::kPage,
       {"a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD",
        "", false, false, "", ""}},
      {"escaped backslash before u is no escape",
       R"({"page":"\\ud800"})",
       Shape::kPage,
       {"\\ud800", "", false, false, "", ""}},
      {"invalid UTF-8 byte becomes U+FFFD",
       "{\"page\":\"a\xFF"
       "b\"}",
       Shape::kPage,
       {"a\xEF\xBF\xBD"
        "b",
        "", false, false, "", ""}},
      {"search shape: q alone",
       R"({"q":"red fox","page":"p"})",
       Shape::kSearch,
       {"", "", false, false, "", "", std::nullopt, "red fox"}},
      {"passphrase shape",
       R"({"page":"p","passphrase":"s3cret"})",
       Shape::kPassphrase,
       {"p", "", false, false, "", "s3cret"}},
      // A version key beyond 2^53 is sent as a string by JavaScript clients, which cannot hold
      // it in a number; other clients may send the number.
      {"base as a string of digits",
       R"({"page":"p","base":"1700000000123456789"})",
       Shape::kUpdate,
       {"p", "", false, false, "", "", 1700000000123456789}},
      {"base as an integer, key in capitals",
       R"({"page":"p","BASE":1700000000123456789})",
       Shape::kUpdate,
       {"p", "", false, false, "", "", 1700000000123456789}},
      {"base zero", R"({"base":0})", Shape::kUpdate, {"", "", false, false, "", "", 0}},
      {"base null stays absent", R"({"base":null})", Shape::kUpdate, {}},
      {"base outside the update shape is unknown",
       R"({"page":"a","base":true})",
       Shape::kPage,
       {"a", "", false, false, "", ""}},
      {"deep nesting within the limit",
       R"({"x":)" + std::string(9000, '[') + std::string(9000, ']') + "}",
       Shape::kPage,
       {}},
  };
  for (const BindCase& c : cases) {
    Result<QueryJSON> got = BindQueryJSON(c.body, c.shape);
    // Leaves the whole test at the first body that does not bind, since the next line needs a
    // record to dereference; later rows then do not run. A mere mismatch lets the loop go on.
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().message;
    EXPECT_TRUE(Same(*got, c.want)) << c.why << ": got " << Show(*got) << " want " << Show(c.want);
  }
}

TEST(BindQueryJSON, Failures) {
  // Where a body has several faults, the row fixes which one is reported. A million open brackets
  // are incomplete and too deep, but at top level the array is refused for its type; under the
  // unknown key "x" the value still has to be walked, so the depth limit answers. For base,
  // 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer but not the signed one
  // required.
  const struct {
    const char* why;
    std::string body;
    Shape shape;
    // The full message, compared for equality, so any rewording in the binder must be repeated
    // here. Members are named in their own spelling, not the body's: "PASSPHRASE" is reported as
    // "passphrase".
    std::string error;
  } cases[] = {
      {"empty body", "", Shape::kPage, "empty body"},
      {"white space only", " \n", Shape::kPage, "empty body"},
      {"not JSON", "page=a", Shape::kPage, "syntax error"},
      {"incomplete object", R"({"page":"a")", Shape::kPage, "incomplete JSON"},
      {"trailing comma", R"({"page":"a",})", Shape::kPage, "syntax error"},
      {"top-level string", R"("page")", Shape::kPage, "cannot bind a string to the request"},
      {"top-level array", "[]", Shape::kPage, "cannot bind an array to the request"},
      {"top-level number", "5", Shape::kPage, "cannot bind a number to the request"},
      {"number for page", R"({"page":5})", Shape::kPage,
       R"(cannot bind a number to "page" (want a string))"},
      {"string for is_primed", R"({"page":"a","is_primed":"true"})", Shape::kUpdate,
       R"(cannot bind a string to "is_primed" (want a boolean))"},
      {"bool for new_text", R"({"new_text":true})", Shape::kUpdate,
       R"(cannot bind a boolean to "new_text" (want a string))"},
      {"object for passphrase, key in capitals", R"({"PASSPHRASE":{}})", Shape::kPassphrase,
       R"(cannot bind an object to "passphrase" (want a string))"},
      {"array for meta", R"({"meta":["a"]})", Shape::kUpdate,
       R"(cannot bind an array to "meta" (want a string))"},
      {"base with a letter", R"({"base":"12a"})", Shape::kUpdate,
       R"(cannot bind a string to "base" (want a version key: an integer, or a string of its digits))"},
      {"base as an empty string", R"({"base":""})", Shape::kUpdate,
       R"(cannot bind a string to "base" (want a version key: an integer, or a string of its digits))"},
      {"base beyond 64 bits", R"({"base":"99999999999999999999"})", Shape::kUpdate,
       R"(cannot bind a string to "base" (want a version key: an integer, or a string of its digits))"},
      {"base as a fraction", R"({"base":1.5})", Shape::kUpdate,
       R"(cannot bind a number to "base" (want a version key: an integer, or a string of its digits))"},
      {"base as a number beyond 64 bits", R"({"base":18446744073709551615})", Shape::kUpdate,
       R"(cannot bind a number to "base" (want a version key: an integer, or a string of its digits))"},
      {"base as a boolean", R"({"base":true})", Shape::kUpdate,
       R"(cannot bind a boolean to "base" (want a version key: an integer, or a string of its digits))"},
      {"a million brackets", std::string(1000000, '['), Shape::kPage,
       "cannot bind an array to the request"},
      {"a million brackets under a key", R"({"x":)" + std::string(1000000, '['), Shape::kPage,
       "too deep"},
  };
  for (const auto& c : cases) {
    Result<QueryJSON> got = BindQueryJSON(c.body, c.shape);
    // Must come before error() is read, because a body that bound by mistake carries no error.
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error().message, c.error) << c.why;
  }
}

TEST(BindQueryJSON, LargeTextBindsWhole) {
  // A run of x needs no JSON escapes, so the bound text must equal this string byte for byte.
  const std::string text(3'000'000, 'x');
  // The shape has to be kUpdate: under the others new_text is an unknown key and NewText would
  // stay empty.
  Result<QueryJSON> got =
      BindQueryJSON(R"({"page":"p","new_text":")" + text + "\"}", Shape::kUpdate);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->NewText, text);
}

TEST(FormatQueryJSON, PrintsMembersInRecordOrder) {
  // The passphrase is set from the start, so the same record also shows that the shapes without
  // that member leave it out. It has six characters and the expected mask eight: the mask does not
  // give away the length.
  QueryJSON q{"shopping", "buy milk", false, false, "", "secret"};
  // The empty Meta still gets its separator, hence the space before the closing brace. Spaces
  // inside a value are kept as they are, so the line cannot be split back into members.
  EXPECT_EQ(FormatQueryJSON(q, Shape::kUpdate), "{shopping buy milk false false }");
  EXPECT_EQ(FormatQueryJSON(q, Shape::kPage), "{shopping}");
  // The passphrase never appears in a log line.
  EXPECT_EQ(FormatQueryJSON(q, Shape::kPassphrase), "{shopping ********}");
  q.IsEncrypted = true;
  q.Meta = "m";
  EXPECT_EQ(FormatQueryJSON(q, Shape::kUpdate), "{shopping buy milk true false m}");
  // The base is not in the line: it reads as it did before clients sent one.
  q.Base = 17;
  // Same expected line as before Base was set.
  EXPECT_EQ(FormatQueryJSON(q, Shape::kUpdate), "{shopping buy milk true false m}");
}

}  // namespace
}  // namespace velto::api
