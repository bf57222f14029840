/*
 * Keeps wiki pages as encoded records in PostgreSQL rows and reads them back over a pool of libpq
 * connections. A request takes a Lease from Acquire, runs prepared statements through
 * Connection::Run or plain SQL through Exec, and gives the connection back when the Lease ends.
 * Modify wraps read, change and write in one transaction and tells the observer only after the
 * commit. Connect has to create or migrate the tables before a connection prepares its statements,
 * because these name the newer columns. Failures leave a connection rolled back or marked not
 * ready, and Acquire reopens it before its next use.
 */
#include "page/pg_store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "base/json_string.h"
#include "base/log.h"
#include "page/libpq.h"
#include "page/page_file.h"

namespace velto::page {
namespace {

// The prepared statements, by name. Every connection prepares all of them when it is opened.
struct Statement {
  // The name that Run passes to libpq to pick the statement.
  const char* name;
  const char* sql;
  // The number of parameters, equal to the highest $n in sql; a caller of Run has to pass exactly
  // as many values.
  int params;
};
// The search columns from the parameters: the name's words, the text's words, the links (a JSON
// array of texts) and whether the page is found at all ('t'/'f'). tsvectors of both the English
// configuration (stemmed, no stop words) and the simple one (every word as it is, for prefixes
// and stop words); the name's weigh A, the text's B.
#define VELTO_NAME_VECTOR(name, found)                                                  \
  "CASE WHEN " found "::boolean THEN setweight(to_tsvector('english', " name "::text), 'A') " \
  "|| setweight(to_tsvector('simple', " name "::text), 'A') END"
// Holds the name's words as well as the text's, so that one GIN index on search_doc answers for
// both. The CASE has no ELSE: with found 'f' the column becomes NULL and the page matches no
// search.
#define VELTO_DOC_VECTOR(name, text, found)                                             \
  "CASE WHEN " found "::boolean THEN setweight(to_tsvector('english', " name "::text), 'A') " \
  "|| setweight(to_tsvector('simple', " name "::text), 'A') "                             \
  "|| setweight(to_tsvector('english', " text "::text), 'B') "                            \
  "|| setweight(to_tsvector('simple', " text "::text), 'B') END"
// Passing the links as one JSON text leaves the quoting to AppendJsonString, with no need to write
// a PostgreSQL array literal by hand.
#define VELTO_LINKS(links) "ARRAY(SELECT jsonb_array_elements_text(" links "::jsonb))"

// The order of a statement's parameters is a contract with its callers: "save" takes the indexed
// flag as $11 and the found flag as $12, after the four search values $7 to $10. "save" rewrites
// each column other than the key on a conflict, so that no column is left describing an older
// record. "key_store" does nothing on a conflict, which lets the first key win.
constexpr std::array<Statement, 15> kStatements = {{
    {"open", "SELECT record FROM velto_pages WHERE key = $1", 1},
    {"held", "SELECT 1 FROM velto_pages WHERE key = $1", 1},
    {"list",
     "SELECT key, size, num_changes, last_edit FROM velto_pages ORDER BY key", 0},
    {"hold", "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", 1},
    {"read_held", "SELECT record FROM velto_pages WHERE key = $1 FOR UPDATE", 1},
    {"save",
     "INSERT INTO velto_pages (key, name, record, size, num_changes, last_edit, search_text, "
     "search_name, search_doc, links, indexed) VALUES ($1, $2, $3, $4, $5, $6, $7, "
     VELTO_NAME_VECTOR("$8", "$12") ", " VELTO_DOC_VECTOR("$8", "$9", "$12") ", "
     VELTO_LINKS("$10") ", $11) ON CONFLICT (key) DO UPDATE SET name = EXCLUDED.name, "
     "record = EXCLUDED.record, size = EXCLUDED.size, num_changes = EXCLUDED.num_changes, "
     "last_edit = EXCLUDED.last_edit, search_text = EXCLUDED.search_text, "
     "search_name = EXCLUDED.search_name, search_doc = EXCLUDED.search_doc, "
     "links = EXCLUDED.links, indexed = EXCLUDED.indexed",
     12},
    {"unindexed", "SELECT key FROM velto_pages WHERE NOT indexed ORDER BY key", 0},
    {"unindex_all", "UPDATE velto_pages SET indexed = false", 0},
    {"fill_read", "SELECT record, indexed FROM velto_pages WHERE key = $1 FOR UPDATE", 1},
    {"fill",
     "UPDATE velto_pages SET search_text = $2, search_name = " VELTO_NAME_VECTOR("$3", "$6")
     ", search_doc = " VELTO_DOC_VECTOR("$3", "$4", "$6") ", links = " VELTO_LINKS("$5")
     ", indexed = true WHERE key = $1",
     6},
    {"erase", "DELETE FROM velto_pages WHERE key = $1", 1},
    {"key_load", "SELECT value FROM velto_settings WHERE name = 'session_key'", 0},
    {"key_store",
     "INSERT INTO velto_settings (name, value) VALUES ('session_key', $1) "
     "ON CONFLICT (name) DO NOTHING",
     1},
    {"keys", "SELECT key FROM velto_pages ORDER BY key", 0},
    {"any", "SELECT 1 FROM velto_pages LIMIT 1", 0},
}};

// Created in one transaction under an advisory lock, so that processes starting together wait
// for each other instead of racing on the catalogue.
constexpr const char* kSchema =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(7432150915);"
    "CREATE TABLE IF NOT EXISTS velto_settings (name text PRIMARY KEY, value bytea NOT NULL);"
    "CREATE TABLE IF NOT EXISTS velto_pages (key text COLLATE \"C\" PRIMARY KEY,"
    " name text NOT NULL, record bytea NOT NULL, size bigint NOT NULL, num_changes bigint NOT NULL,"
    " last_edit bigint NOT NULL);"
    "INSERT INTO velto_settings (name, value) VALUES ('schema_version', '1')"
    " ON CONFLICT (name) DO NOTHING;"
    "COMMIT;";

// From version 1 to 2: the search columns (see pg_store.h), every row not indexed yet. Each step
// can be run again (a process that starts meanwhile waits on the lock, then finds version 2).
constexpr const char* kSchemaTo2 =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(7432150915);"
    "ALTER TABLE velto_pages ADD COLUMN IF NOT EXISTS search_text text,"
    " ADD COLUMN IF NOT EXISTS search_name tsvector, ADD COLUMN IF NOT EXISTS search_doc tsvector,"
    " ADD COLUMN IF NOT EXISTS links text[] NOT NULL DEFAULT '{}',"
    " ADD COLUMN IF NOT EXISTS indexed boolean NOT NULL DEFAULT false;"
    "CREATE INDEX IF NOT EXISTS velto_pages_search ON velto_pages USING gin (search_doc);"
    "CREATE INDEX IF NOT EXISTS velto_pages_links ON velto_pages USING gin (links);"
    "UPDATE velto_settings SET value = '2' WHERE name = 'schema_version'"
    " AND convert_from(value, 'UTF8') = '1';"
    "COMMIT;";

// The longest text made into a tsvector (PostgreSQL refuses a tsvector over 1 MB; each of the
// two configurations takes at most about three times the bytes of the text). The words after
// it are not found.
constexpr std::size_t kMaxVectorTextBytes = 128 * 1024;

// `text` cut to at most `limit` bytes, at the start of a UTF-8 character.
std::string_view CutAt(std::string_view text, std::size_t limit) {
  // From here on the text is longer than limit, so text[cut] below is within range.
  if (text.size() <= limit) return text;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a byte that starts
  // one. With limit 2 and the bytes 61 C3 A9, position 2 holds A9, the cut becomes 1 and "a" is
  // left, without half a character that the database would refuse.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// A JSON array of texts.
std::string JsonArray(const std::vector<std::string>& items) {
  // No items give "[]", which is still valid JSON for the jsonb cast in VELTO_LINKS.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, items[i]);
  }
  out += ']';
  return out;
}

// The parameters of the search columns, in the order of the "fill" statement after its key:
// text, name words, text words, links, found.
std::array<std::string, 5> SearchParams(const SearchColumns& columns) {
  // CutAt returns a view, here into the temporary made by value_or, so it is copied to a string
  // within the same expression. A missing words_of_name gives "f" as the last value, which turns
  // both tsvectors into NULL, while the plain text and the links are still written.
  return {columns.text,
          std::string(CutAt(columns.words_of_name.value_or(""), kMaxVectorTextBytes)),
          std::string(CutAt(columns.words_of_text, kMaxVectorTextBytes)),
          JsonArray(columns.links), columns.words_of_name ? "t" : "f"};
}

// A query result, cleared on destruction.
struct ResultDeleter {
  // A unique_ptr does not call its deleter for null, which is what libpq returns when it has no
  // memory for a result.
  void operator()(PGresult* r) const { Pq().PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// Declared early because LogNotice uses it.
std::string Trimmed(const char* message);

// The server's notices ("relation ... already exists, skipping", shutdown warnings) go to the
// debug log rather than straight to stderr.
void LogNotice(void*, const char* message) { log::Debug("database: {}", Trimmed(message)); }

std::string Trimmed(const char* message) {
  // A null message becomes an empty string. The messages of libpq end in a newline, which would
  // otherwise break up the error and log lines they are put into.
  std::string out = message == nullptr ? "" : message;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

// Holds no lock of its own: a connection belongs to one Lease at a time, and libpq does not allow
// two threads to use the same PGconn at once.
struct PgStore::Connection {
  PGconn* conn = nullptr;
  bool ready = false;  // connected, settings made and statements prepared
  // While this is null, Reopened refuses to reconnect, so a failed command is not tried again.
  const std::string* url = nullptr;  // the store's, for reopening
  // Set while Reopened runs Open, whose own Exec could otherwise call Reopened again and recurse.
  bool reopening = false;

  ~Connection() {
    if (conn != nullptr) Pq().PQfinish(conn);
  }

  // Reads the message of the latest command on the connection, so it has to be called before
  // another one, such as the ROLLBACK in Abandon, replaces that message.
  Error Failure(std::string_view what) const {
    return Error{"database: " + std::string(what) + ": " + Trimmed(Pq().PQerrorMessage(conn))};
  }

  // Runs a prepared statement; parameters are text except `binary` ones (bytea).
  Result<PgResult> Run(const char* name, const std::vector<std::string_view>& params,
                       const std::vector<int>& binary = {}, bool binary_result = false) {
    // The three arrays run parallel to params. A binary parameter is passed as a pointer into the
    // caller's view together with its length, so the caller's bytes must stay alive until the call
    // returns.
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (std::size_t i = 0; i < params.size(); ++i) {
      values.push_back(params[i].data());
      lengths.push_back(static_cast<int>(params[i].size()));
      formats.push_back(std::find(binary.begin(), binary.end(), static_cast<int>(i)) !=
                                binary.end()
                            ? 1
                            : 0);
    }
    // Text parameters must end in NUL: copy them.
    std::vector<std::string> texts(params.size());
    // The vector texts has its full size before the loop and does not grow, so the c_str pointers
    // taken here stay valid.
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (formats[i] == 0) {
        texts[i] = std::string(params[i]);
        values[i] = texts[i].c_str();
      }
    }
    // A lambda, because the same call may be made a second time after a reconnect.
    const auto run = [&] {
      return PgResult(Pq().PQexecPrepared(conn, name, static_cast<int>(params.size()),
                                     values.data(), lengths.data(), formats.data(),
                                     binary_result ? 1 : 0));
    };
    // Asked before the command, since a lost connection no longer reports the state it was in.
    // Inside a transaction there is no retry: the earlier statements and the locks went with the
    // old session, and running only the last statement on a new one would break the transaction's
    // promise.
    const bool outside = Pq().PQtransactionStatus(conn) == PQTRANS_IDLE;
    PgResult r = run();
    if (!Succeeded(r) && outside && Reopened()) r = run();
    if (!Succeeded(r)) {
      Error e = Failure(name);
      // An SQL error leaves the connection usable; only a lost one is marked, so that Acquire
      // opens it again.
      if (Pq().PQstatus(conn) != CONNECTION_OK) ready = false;
      return e;
    }
    return r;
  }

  Status Exec(const char* sql) {
    // PQexec accepts several statements in one string, as the schema scripts use, and stops at the
    // first that fails. The retry follows the same rule as in Run: BEGIN may be repeated on a new
    // session, but a COMMIT is sent inside a transaction and so is not.
    const bool outside = Pq().PQtransactionStatus(conn) == PQTRANS_IDLE;
    PgResult r(Pq().PQexec(conn, sql));
    if (!Succeeded(r) && outside && Reopened()) r.reset(Pq().PQexec(conn, sql));
    if (!Succeeded(r)) {
      Error e = Failure(sql);
      if (Pq().PQstatus(conn) != CONNECTION_OK) ready = false;
      return e;
    }
    return Status::Ok();
  }

  static bool Succeeded(const PgResult& r) {
    // A null result counts as a failure. A SELECT without rows is still PGRES_TUPLES_OK, so
    // callers test the number of rows themselves.
    const ExecStatusType status = r ? Pq().PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }

  // After a command that failed outside a transaction: when the failure was the connection
  // (found lost, e.g. the server restarted since its last use), opens it again so the command
  // can be tried once more; nothing of it was done.
  bool Reopened() {
    // A connection that is still good means the statement itself was refused, and repeating it
    // would only fail again.
    if (Pq().PQstatus(conn) == CONNECTION_OK || url == nullptr || reopening) return false;
    reopening = true;
    const bool ok = Open(*url).ok();
    reopening = false;
    return ok;
  }

  // Ends a failed transaction so the connection can be used again (or marks it for a reset).
  void Abandon() {
    // With the connection gone the server drops the open transaction itself, so there is nothing
    // to roll back.
    if (Pq().PQstatus(conn) != CONNECTION_OK) {
      ready = false;
      return;
    }
    // A transaction in the failed state is not idle either, and accepts nothing but its end. On an
    // idle connection this sends nothing, so calling Abandon after a finished transaction is
    // harmless.
    if (Pq().PQtransactionStatus(conn) != PQTRANS_IDLE) (void)Exec("ROLLBACK");
  }

  // Opens (or reopens) the connection and prepares it.
  Status Open(const std::string& address) {
    // Cleared first, so that each early return below leaves a connection that Acquire will try to
    // open again.
    ready = false;
    if (conn == nullptr) {
      conn = Pq().PQconnectdb(address.c_str());
    } else {
      // PQreset keeps the same PGconn but starts a new server session, in which the settings and
      // prepared statements of the old one no longer exist.
      Pq().PQreset(conn);
    }
    if (conn == nullptr) return Error{"cannot connect to the database: out of memory"};
    Pq().PQsetNoticeProcessor(conn, LogNotice, nullptr);
    if (Pq().PQstatus(conn) != CONNECTION_OK) {
      return Error{"cannot connect to the database: " + Trimmed(Pq().PQerrorMessage(conn))};
    }
    // Each acknowledged change is on disk (and at synchronous standbys) before the reply.
    if (Status s = Exec("SET synchronous_commit TO on"); !s) return s;
    for (const Statement& st : kStatements) {
      // The null last argument leaves the parameter types to the server, which takes them from the
      // columns and casts in the SQL.
      PgResult r(Pq().PQprepare(conn, st.name, st.sql, st.params, nullptr));
      if (!r || Pq().PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        return Error{"database: cannot prepare " + std::string(st.name) + ": " +
                     Trimmed(Pq().PQerrorMessage(conn))};
      }
    }
    // Reached only when every statement is prepared; a connection with some of them missing must
    // not count as ready.
    ready = true;
    return Status::Ok();
  }
};

bool IsStoreUrl(std::string_view location) {
  if (location.starts_with("postgres://") || location.starts_with("postgresql://")) return true;
  // A libpq connection string: "keyword=value" pairs, e.g. "host=/run/pg dbname=wiki".
  const std::size_t eq = location.find('=');
  // No "=", or one at the very start, leaves no keyword, so the location is taken as a folder.
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view keyword = location.substr(0, eq);
  // Only what stands before the first "=" is checked. "host=/run/pg dbname=wiki" gives "host" and
  // is a database, while "/data/a=b" gives "/data/a", whose slashes make it a folder.
  return std::all_of(keyword.begin(), keyword.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == ' '; });
}

std::size_t PgStore::DefaultPoolSize() {
  // Twice the hardware threads, kept within 4 to 64: 8 threads give 16 connections and 48 give 64.
  // An unknown count is reported as 0 and gives 4.
  return std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 4, 64);
}

// A pool size of 0 is raised to 1, the connection that Connect itself puts into the pool.
PgStore::PgStore(std::string url, std::size_t pool_size)
    : url_(std::move(url)), pool_size_(std::max<std::size_t>(1, pool_size)) {}

// Defined here, where Connection is complete, because destroying the unique_ptrs in all_ needs its
// destructor.
PgStore::~PgStore() = default;

PgStore::Lease::~Lease() {
  // A Lease that was moved from holds null, so a connection goes back to the pool once, however
  // often its Lease was moved.
  if (conn_ != nullptr) store_->Release(conn_);
}

Result<std::unique_ptr<PgStore>> PgStore::Connect(std::string url, std::size_t pool_size) {
  // Has to come before the first use of Pq() below.
  if (auto lib = LoadLibpq(); !lib.ok()) return lib.error();
  std::unique_ptr<PgStore> store(new PgStore(std::move(url), pool_size));
  auto first = std::make_unique<Connection>();
  // Connected directly rather than through Connection::Open, which would prepare statements on
  // tables that may not exist yet.
  first->conn = Pq().PQconnectdb(store->url_.c_str());
  if (first->conn != nullptr) Pq().PQsetNoticeProcessor(first->conn, LogNotice, nullptr);
  if (first->conn == nullptr || Pq().PQstatus(first->conn) != CONNECTION_OK) {
    return Error{"cannot connect to the database: " +
                 Trimmed(first->conn ? Pq().PQerrorMessage(first->conn) : "out of memory")};
  }
  if (Status s = first->Exec(kSchema); !s) {
    // The script opens its own transaction, so a failure halfway leaves one to be rolled back.
    first->Abandon();
    return Error{"cannot create the tables: " + s.message()};
  }
  {
    // Sent as plain SQL because nothing is prepared yet. The value is a bytea, and convert_from
    // turns it into readable digits for atoi.
    PgResult r(Pq().PQexec(first->conn,
                      "SELECT convert_from(value, 'UTF8') FROM velto_settings "
                      "WHERE name = 'schema_version'"));
    if (!r || Pq().PQresultStatus(r.get()) != PGRES_TUPLES_OK || Pq().PQntuples(r.get()) != 1) {
      return Error{"cannot read the schema version: " + Trimmed(Pq().PQerrorMessage(first->conn))};
    }
    int version = std::atoi(Pq().PQgetvalue(r.get(), 0, 0));
    if (version == 1) {
      if (Status s = first->Exec(kSchemaTo2); !s) {
        first->Abandon();
        return Error{"cannot move the tables to schema version 2: " + s.message()};
      }
      version = 2;
    }
    // Any other version is refused before a page is read or written: a database at version 3 gives
    // "the database holds schema version 3; this velto knows version 2".
    if (version != kPgSchemaVersion) {
      return Error{"the database holds schema version " + std::to_string(version) +
                   "; this velto knows version " + std::to_string(kPgSchemaVersion)};
    }
  }
  // Reopened, so the settings and statements are made in one place.
  if (Status s = first->Open(store->url_); !s) return s.error();
  // Set only now, so the set-up commands above are not repeated by Reopened. The pointer stays
  // valid because the store is on the heap and is handed over by its unique_ptr, without moving
  // the object.
  first->url = &store->url_;
  // The raw pointer has to be taken before the next line moves the ownership into all_. No lock is
  // needed while no other thread can know the store.
  store->idle_.push_back(first.get());
  store->all_.push_back(std::move(first));
  return store;
}

Result<PgStore::Lease> PgStore::Acquire() {
  Connection* conn = nullptr;
  {
    std::unique_lock lock(mutex_);
    // Waits only when no connection is idle and the pool is full, until Release gives one back.
    freed_.wait(lock, [&] { return !idle_.empty() || all_.size() < pool_size_; });
    if (!idle_.empty()) {
      // Takes the connection returned last, so under light load the same few are used again and
      // fewer new ones get opened.
      conn = idle_.back();
      idle_.pop_back();
    } else {
      // Added to all_ before it is open, so that it already counts towards the pool's limit when
      // the mutex is released. Connecting happens after that, and a slow server does not hold up
      // threads that return or take other connections.
      all_.push_back(std::make_unique<Connection>());
      conn = all_.back().get();
      conn->url = &url_;
    }
  }
  // Made before the connection is opened: if that fails, the Lease returns the connection to the
  // pool, and a later request can try it again.
  Lease lease(this, conn);
  // PQstatus tells only what libpq has noticed so far. A server that went away while the
  // connection was idle shows up at the next command, where Reopened deals with it.
  if (!conn->ready || Pq().PQstatus(conn->conn) != CONNECTION_OK) {
    if (Status s = conn->Open(url_); !s) return s.error();
  }
  return lease;
}

void PgStore::Release(Connection* conn) {
  {
    std::lock_guard lock(mutex_);
    // Broken connections come back here too; their state is checked by Acquire and not by Release.
    idle_.push_back(conn);
  }
  // One connection was freed, so one waiting thread is enough.
  freed_.notify_one();
}

Result<Page> PgStore::Open(std::string_view name, PageParts parts) {
  auto lease = Acquire();
  if (!lease) return lease.error();
  const std::string key = FileName(name);
  // In binary form a bytea arrives as its plain bytes, with the length from PQgetlength; as text
  // it would come escaped.
  auto r = (*lease)->Run("open", {key}, {}, /*binary_result=*/true);
  if (!r) return r.error();
  // A page without a row is not an error: the caller gets a fresh page, and Holds is there to tell
  // the two apart.
  if (Pq().PQntuples(r->get()) == 0) return FreshPage(name);
  const std::string_view bytes(Pq().PQgetvalue(r->get(), 0, 0),
                               static_cast<std::size_t>(Pq().PQgetlength(r->get(), 0, 0)));
  Page stored = FreshPage(name);
  // Returns a new fresh page instead of the one that the failed decoding was given to fill.
  if (!DecodePageFileParts(bytes, parts, &stored).ok()) return FreshPage(name);
  return stored;
}

Result<bool> PgStore::Holds(std::string_view name) {
  auto lease = Acquire();
  if (!lease) return lease.error();
  // Selects a constant, so the record itself is not sent.
  auto r = (*lease)->Run("held", {FileName(name)});
  if (!r) return r.error();
  return Pq().PQntuples(r->get()) > 0;
}

Result<DirectoryListing> PgStore::List() {
  auto lease = Acquire();
  if (!lease) return lease.error();
  auto r = (*lease)->Run("list", {});
  if (!r) return r.error();
  DirectoryListing out;
  const int n = Pq().PQntuples(r->get());
  // The four lists run parallel: position i in each belongs to the same page, so each row must add
  // exactly one entry to all four.
  out.Names.reserve(n);
  out.Sizes.reserve(n);
  out.NumChanges.reserve(n);
  out.LastEdited.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.Names.push_back(DecodeFileName(Pq().PQgetvalue(r->get(), i, 0)));
    out.Sizes.push_back(std::atoll(Pq().PQgetvalue(r->get(), i, 1)));
    out.NumChanges.push_back(std::atoll(Pq().PQgetvalue(r->get(), i, 2)));
    // The integer division drops the remainder, so a last_edit of 2'500'000'000 reaches
    // ListingTime as 2.
    out.LastEdited.push_back(ListingTime(std::atoll(Pq().PQgetvalue(r->get(), i, 3)) / 1'000'000'000));
  }
  return out;
}

Status PgStore::Modify(std::string_view name, const Modifier& fn) {
  const std::string key = FileName(name);
  // Taken before a connection is leased, so threads waiting for the same page do not use up the
  // pool. Being declared first it is also released last, after the Notify calls at the end, which
  // keeps the notices of one page in the order of its commits.
  auto guard = locks_.Lock(key);
  auto lease = Acquire();
  if (!lease) return lease.error();
  Connection& c = **lease;
  // Copies the error into the result after the rollback; each failure after BEGIN leaves through
  // here, so the connection goes back without an open transaction.
  const auto failed = [&](const Error& e) -> Status {
    c.Abandon();
    return e;
  };
  if (Status s = c.Exec("BEGIN"); !s) return failed(s.error());
  // Comes before the read, since FOR UPDATE locks nothing when the page has no row yet, and two
  // first saves could then both start from a fresh page.
  if (auto held = c.Run("hold", {key}); !held) return failed(held.error());
  auto read = c.Run("read_held", {key}, {}, /*binary_result=*/true);
  if (!read) return failed(read.error());
  Page page = FreshPage(name);
  const bool had_row = Pq().PQntuples(read->get()) > 0;
  if (had_row) {
    const std::string_view bytes(Pq().PQgetvalue(read->get(), 0, 0),
                                 static_cast<std::size_t>(Pq().PQgetlength(read->get(), 0, 0)));
    // Decodes into a copy, so that page is still the fresh one when decoding fails.
    Page stored = page;
    if (DecodePageFile(bytes, &stored).ok()) page = std::move(stored);
  }
  read->reset();
  // Runs with the page's lock, its database locks and a pooled connection held, so the time it
  // takes is added to the wait of every other change to this page.
  const Change change = fn(page);
  if (change == Change::kLeave) {
    (void)c.Exec("ROLLBACK");
    // Nothing was written, so a failed rollback does not turn the result into an error; it only
    // marks a lost connection for reopening.
    c.Abandon();
    return Status::Ok();
  }
  if (change == Change::kSave) {
    const std::string record = EncodePageFile(page);
    // Hands over the page too, which saves decoding the record again for the search columns.
    if (Status s = PutRecordOn(c, FileName(page.Name), page.Name, record, &page); !s) {
      return failed(s.error());
    }
  } else {
    // kErase, or kSaveThenErase, whose save the removal in the same transaction replaces.
    if (!had_row && change == Change::kErase) {
      // Only a plain kErase needs a row. With kSaveThenErase a page that was never stored is fine,
      // and the DELETE simply removes nothing.
      c.Abandon();
      return Error{"erase " + page.Name + ": no such page"};
    }
    if (auto erased = c.Run("erase", {key}); !erased) return failed(erased.error());
  }
  if (Status s = c.Exec("COMMIT"); !s) return failed(s.error());
  // The observer hears of the save and then of the removal, although the database saw only the
  // DELETE. Both notices wait for the commit, so a change that failed is not announced.
  if (change == Change::kSaveThenErase) Notify(page, Change::kSave);
  Notify(page, change == Change::kSave ? Change::kSave : Change::kErase);
  return Status::Ok();
}

Status PgStore::PutRecordOn(Connection& c, const std::string& key, std::string_view name,
                            std::string_view record, const Page* page) {
  PageSummary summary;
  // A record that cannot be summarized is still stored as it is, with zeros in the listing's
  // columns.
  if (!SummarizePageFile(record, &summary).ok()) summary = PageSummary{};
  const std::string size = std::to_string(summary.text_bytes);
  const std::string edits = std::to_string(summary.num_edits);
  const std::string last = std::to_string(summary.last_edit);
  // The values for a row that is not indexed: "[]" because an empty string would fail the jsonb
  // cast, and "f" to leave the tsvectors NULL.
  std::array<std::string, 5> search = {"", "", "", "[]", "f"};
  bool indexed = false;
  if (search_columns_) {
    Page decoded = FreshPage(name);
    // When the record cannot be decoded page stays null, and the row is saved with indexed false,
    // to be picked up by FillSearchColumns.
    if (page == nullptr && DecodePageFile(record, &decoded).ok()) page = &decoded;
    if (page != nullptr) {
      search = SearchParams(search_columns_(*page));
      indexed = true;
    }
  }
  // The {2} marks the third parameter, the record, as binary, counting from 0; the others go as
  // text and are converted by the server.
  auto r = c.Run("save", {key, name, record, size, edits, last, search[0], search[1], search[2],
                          search[3], indexed ? "t" : "f", search[4]},
                 {2});
  if (!r) return r.error();
  return Status::Ok();
}

Status PgStore::PutRecord(const std::string& key, std::string_view record) {
  auto lease = Acquire();
  if (!lease) return lease.error();
  // A single statement outside a transaction, so it commits by itself. Unlike Modify it takes no
  // page lock and notifies no observer.
  return PutRecordOn(**lease, key, DecodeFileName(key), record, nullptr);
}

Result<std::size_t> PgStore::FillSearchColumns(
    bool all, const std::function<void(std::size_t, std::size_t)>& progress) {
  if (!search_columns_) return Error{"database: no search columns to fill"};
  auto lease = Acquire();
  if (!lease) return lease.error();
  Connection& c = **lease;
  if (all) {
    // Commits on its own before the first batch. If the run is then interrupted, a later one with
    // all false goes on with the rows still marked.
    if (auto r = c.Run("unindex_all", {}); !r) return r.error();
  }
  std::vector<std::string> keys;
  {
    auto r = c.Run("unindexed", {});
    if (!r) return r.error();
    // The keys are collected without a lock, so a row may be gone or already filled when its turn
    // comes; "fill_read" checks again under a row lock.
    for (int i = 0; i < Pq().PQntuples(r->get()); ++i) keys.emplace_back(Pq().PQgetvalue(r->get(), i, 0));
  }
  // Row locks last until the commit, so the batch size limits how long a save can be held up. With
  // 450 keys the batches start at 0, 200 and 400, and progress hears 200, 400 and 450 of 450.
  constexpr std::size_t kBatch = 200;
  std::size_t filled = 0;
  for (std::size_t start = 0; start < keys.size(); start += kBatch) {
    const auto failed = [&](const Error& e) -> Error {
      c.Abandon();
      return e;
    };
    if (Status s = c.Exec("BEGIN"); !s) return failed(s.error());
    for (std::size_t i = start; i < std::min(keys.size(), start + kBatch); ++i) {
      // Both columns arrive in binary form, so indexed is a single byte, 0 or 1, and not the
      // letter 't' or 'f'.
      auto read = c.Run("fill_read", {keys[i]}, {}, /*binary_result=*/true);
      if (!read) return failed(read.error());
      // Gone, or saved meanwhile by a process that filled the columns itself.
      if (Pq().PQntuples(read->get()) == 0 || *Pq().PQgetvalue(read->get(), 0, 1) != 0) continue;
      const std::string_view bytes(Pq().PQgetvalue(read->get(), 0, 0),
                                   static_cast<std::size_t>(Pq().PQgetlength(read->get(), 0, 0)));
      Page page = FreshPage(DecodeFileName(keys[i]));
      // A record that cannot be decoded gets the columns of a fresh page and is marked as indexed,
      // so the next run does not meet it again.
      if (!DecodePageFile(bytes, &page).ok()) page = FreshPage(DecodeFileName(keys[i]));
      const std::array<std::string, 5> search = SearchParams(search_columns_(page));
      read->reset();
      auto done = c.Run("fill", {keys[i], search[0], search[1], search[2], search[3], search[4]});
      if (!done) return failed(done.error());
      ++filled;
    }
    if (Status s = c.Exec("COMMIT"); !s) return failed(s.error());
    // Counts the rows passed over as well, so it reaches the total, whereas the returned number
    // covers only the rows filled.
    if (progress) progress(std::min(keys.size(), start + kBatch), keys.size());
  }
  // With no keys the loop does not run, and this gives the caller its one report.
  if (progress && keys.empty()) progress(0, 0);
  return filled;
}

namespace {

// Presents a PGresult as PgRows without owning it: Query keeps the result alive for as long as the
// callback runs.
class LibpqRows final : public PgRows {
 public:
  explicit LibpqRows(const PGresult* r) : r_(r) {}
  int size() const override { return Pq().PQntuples(r_); }
  std::string_view Get(int row, int column) const override {
    // A NULL gives an empty view just as an empty text does; only IsNull tells them apart.
    return {Pq().PQgetvalue(r_, row, column), static_cast<std::size_t>(Pq().PQgetlength(r_, row, column))};
  }
  bool IsNull(int row, int column) const override { return Pq().PQgetisnull(r_, row, column) != 0; }

 private:
  const PGresult* r_;
};

}  // namespace

Status PgStore::Query(const std::string& sql,
                      const std::vector<std::optional<std::string>>& params,
                      const std::function<void(const PgRows&)>& read) {
  auto lease = Acquire();
  if (!lease) return lease.error();
  Connection& c = **lease;
  std::vector<const char*> values;
  values.reserve(params.size());
  // A null pointer is how libpq takes an SQL NULL. The other pointers lead into params, which
  // outlives the call.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const auto run = [&] {
    return PgResult(Pq().PQexecParams(c.conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0));
  };
  PgResult r = run();
  // Has no check for an open transaction as Run does, because Query begins none. The statement may
  // be sent twice, which is one reason it has to be read-only.
  if (!Connection::Succeeded(r) && c.Reopened()) r = run();
  if (!Connection::Succeeded(r)) {
    Error e = c.Failure("query");
    if (Pq().PQstatus(c.conn) != CONNECTION_OK) c.ready = false;
    return e;
  }
  // The result is cleared when Query returns, so read must copy whatever it wants to keep. The
  // connection stays leased during the call.
  read(LibpqRows(r.get()));
  return Status::Ok();
}

Result<std::vector<std::string>> PgStore::Keys() {
  auto lease = Acquire();
  if (!lease) return lease.error();
  auto r = (*lease)->Run("keys", {});
  if (!r) return r.error();
  std::vector<std::string> keys;
  for (int i = 0; i < Pq().PQntuples(r->get()); ++i) keys.emplace_back(Pq().PQgetvalue(r->get(), i, 0));
  return keys;
}

Result<std::optional<std::string>> PgStore::GetRecord(const std::string& key) {
  auto lease = Acquire();
  if (!lease) return lease.error();
  auto r = (*lease)->Run("open", {key}, {}, /*binary_result=*/true);
  if (!r) return r.error();
  // No row gives nullopt, which differs from a row whose record is empty.
  if (Pq().PQntuples(r->get()) == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::string(
      Pq().PQgetvalue(r->get(), 0, 0), static_cast<std::size_t>(Pq().PQgetlength(r->get(), 0, 0))));
}

Result<bool> PgStore::Empty() {
  auto lease = Acquire();
  if (!lease) return lease.error();
  auto r = (*lease)->Run("any", {});
  if (!r) return r.error();
  return Pq().PQntuples(r->get()) == 0;
}

Status PgStore::Clear() {
  auto lease = Acquire();
  if (!lease) return lease.error();
  // Succeeds on an empty table too. The velto_settings table is not touched, so the session key
  // and schema version remain.
  return (*lease)->Exec("DELETE FROM velto_pages");
}

Result<std::optional<std::string>> PgStore::LoadSessionKey() {
  auto lease = Acquire();
  if (!lease) return Error{"cannot read the session key from the database: " +
                           lease.error().message};
  auto r = (*lease)->Run("key_load", {}, {}, /*binary_result=*/true);
  if (!r) return Error{"cannot read the session key from the database: " + r.error().message};
  // A key that was not stored yet is an answer and not an error, so the caller can tell it from a
  // database that failed.
  if (Pq().PQntuples(r->get()) == 0) return std::optional<std::string>();
  std::string key(Pq().PQgetvalue(r->get(), 0, 0),
                  static_cast<std::size_t>(Pq().PQgetlength(r->get(), 0, 0)));
  if (key.size() != kSessionKeyBytes) {
    return Error{"the session key in the database (velto_settings row session_key) does not "
                 "hold 32 bytes; delete the row to make a new key"};
  }
  return std::optional<std::string>(std::move(key));
}

Result<std::string> PgStore::StoreSessionKey(std::string_view key) {
  {
    // The inner block gives the connection back before LoadSessionKey leases one of its own; in a
    // pool of one, holding it would wait for ever.
    auto lease = Acquire();
    if (!lease) return Error{"cannot store the session key in the database: " +
                             lease.error().message};
    // Sent as binary, since a key may hold any byte, including zero, at which a text parameter
    // would end.
    auto r = (*lease)->Run("key_store", {key}, {0});
    if (!r) return Error{"cannot store the session key in the database: " + r.error().message};
  }
  // Read back because the insert does nothing when a key exists: of two processes storing
  // different keys at the same time, both return the one stored first.
  auto stored = LoadSessionKey();
  if (!stored) return stored.error();
  if (!stored->has_value()) return Error{"the session key in the database vanished"};
  return std::move(**stored);
}

}  // namespace velto::page
