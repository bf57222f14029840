#include "search/pg_search.h"

#include <xapian.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "search/page_text.h"
#include "search/snippet.h"

namespace velto::search {
namespace {

// The longest query read; a longer one is refused (as by the Xapian index).
constexpr std::size_t kMaxQueryBytes = 1000;
// The length of a snippet, in bytes (about).
constexpr std::size_t kSnippetBytes = 200;

// A tsquery expression over the parameters it adds to `params`: each word through both
// configurations (stemmed English, or as written), phrases likewise, prefixes as written.
// Every value is a parameter; the SQL around them is fixed. Empty when the query has no words.
std::string TsQuery(const QueryTerms& terms, std::vector<std::optional<std::string>>& params) {
  const auto param = [&](std::string value) {
    params.emplace_back(std::move(value));
    return "$" + std::to_string(params.size()) + "::text";
  };
  const auto both = [&](const char* fn, std::string value) {
    const std::string p = param(std::move(value));
    return std::string("(") + fn + "('english', " + p + ") || " + fn + "('simple', " + p + "))";
  };
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < terms.words.size(); ++i) {
    if (terms.free[i]) parts.push_back(both("plainto_tsquery", terms.words[i]));
  }
  for (const std::vector<int>& phrase : terms.phrases) {
    std::string words;
    for (int w : phrase) {
      if (!words.empty()) words += ' ';
      words += terms.words[static_cast<std::size_t>(w)];
    }
    parts.push_back(both("phraseto_tsquery", std::move(words)));
  }
  // A prefix holds letters and digits only, so it is one operand of the tsquery syntax.
  for (const std::string& prefix : terms.prefixes) {
    parts.push_back("to_tsquery('simple', " + param(prefix + ":*") + ")");
  }
  if (parts.empty()) return {};
  for (const std::string& word : terms.excluded) {
    parts.push_back("!!" + both("plainto_tsquery", word));
  }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += " && ";
    out += part;
  }
  return out;
}

// The English stemmer, for marking words in snippets (Snowball's English, as PostgreSQL's).
std::string Stem(const std::string& word) {
  thread_local Xapian::Stem stemmer("english");
  return stemmer(word);
}

}  // namespace

page::SearchColumns PgSearch::ColumnsOf(const page::Page& page) {
  page::SearchColumns c;
  if (page.IsPrimedForSelfDestruct) return c;
  c.words_of_name = page::LowerName(NormalizeText(page.Name));
  if (page.IsEncrypted) return c;
  PageText text = TextOfRendering(page.RenderedPage);
  c.words_of_text = page::LowerName(text.text);
  c.text = std::move(text.text);
  c.links.reserve(text.links.size());
  for (const std::string& link : text.links) c.links.push_back(page::LowerName(link));
  return c;
}

void PgSearch::Attach(page::PgStore& store) { store.SetSearchColumns(&PgSearch::ColumnsOf); }

Result<std::unique_ptr<PgSearch>> PgSearch::Open(page::PgStore& store, std::size_t* filled) {
  auto done = store.FillSearchColumns(/*all=*/false);
  if (!done) return done.error();
  if (filled != nullptr) *filled = *done;
  return std::unique_ptr<PgSearch>(new PgSearch(store));
}

Result<std::vector<Hit>> PgSearch::Find(std::string_view query, std::size_t limit) {
  if (query.size() > kMaxQueryBytes) {
    return Error{"The search is too long (at most " + std::to_string(kMaxQueryBytes) + " bytes)"};
  }
  const std::string q = page::LowerName(NormalizeText(query));
  std::vector<Hit> hits;
  if (limit == 0) return hits;
  std::vector<std::optional<std::string>> params;
  const std::string tsquery = TsQuery(ParseQuery(q), params);
  if (tsquery.empty()) return hits;
  params.emplace_back(std::to_string(limit));
  const std::string sql =
      "WITH q AS MATERIALIZED (SELECT " + tsquery +
      " AS q), found AS (SELECT p.key, p.search_name @@ q.q AS in_name, "
      "ts_rank(p.search_doc, q.q) AS rank FROM velto_pages p, q WHERE p.search_doc @@ q.q "
      "ORDER BY in_name DESC, rank DESC, p.key LIMIT $" +
      std::to_string(params.size()) +
      "::bigint) SELECT p.name, p.search_text FROM found JOIN velto_pages p USING (key) "
      "ORDER BY found.in_name DESC, found.rank DESC, found.key";
  const SnippetMatcher matcher(q, Stem);
  Status s = store_.Query(sql, params, [&](const page::PgRows& rows) {
    hits.reserve(static_cast<std::size_t>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
      Hit hit;
      hit.page = std::string(rows.Get(i, 0));
      MakeSnippet(rows.Get(i, 1), matcher, kSnippetBytes, hit);
      hits.push_back(std::move(hit));
    }
  });
  if (!s) return s.error();
  return hits;
}

Result<std::vector<std::string>> PgSearch::LinksTo(std::string_view name) {
  std::vector<std::string> found;
  Status s =
      store_.Query("SELECT name FROM velto_pages WHERE links @> ARRAY[$1::text] AND key <> $2",
                   {page::LowerName(name), page::FileName(name)}, [&](const page::PgRows& rows) {
                     for (int i = 0; i < rows.size(); ++i) found.emplace_back(rows.Get(i, 0));
                   });
  if (!s) return s.error();
  return InNameOrder(std::move(found));
}

}  // namespace velto::search
