// The PostgreSQL store: the pages of a wiki as rows of a database shared by any number of velto
// processes, through libpq.
//
// Tables (created at start when missing, under a transaction-scoped advisory lock so that
// processes starting together do not race; the schema's version is the row "schema_version" of
// velto_settings, so that a later change can migrate it):
//   velto_pages(key, name, record, size, num_changes, last_edit): one row per page, keyed by
//     the page's file name (page.h FileName, so all spellings of a name share the row); record
//     holds exactly the bytes of the page file (page_file.h), so a page moves between this store
//     and a data folder byte for byte; the other columns are what the listing shows, written in
//     the same statement as the record. The key is in byte order (COLLATE "C"), so the
//     primary key index gives the listing its order.
//     Version 2 adds the columns of the database's full-text search, written in the same
//     statement as the record (so in the same transaction as the page's save): search_text
//     (the plain text that snippets are cut from), search_name and search_doc (tsvectors of
//     the name, and of the name and text), links (the lower-case names of the pages linked
//     to) and indexed (whether they were filled; a row written by version 1, or while no
//     SearchColumnsFn was set, is not), with GIN indexes on search_doc and links. What goes
//     into them is decided above this layer (search/pg_search.h), through SetSearchColumns.
//   velto_settings(name, value): the session key (row "session_key", the first one stored
//     wins) and the schema version. A database of version 1 is moved to version 2 at
//     Connect (columns added, its rows marked as not indexed).
//
// Concurrency: Modify is one transaction that takes a transaction-scoped advisory lock on the
// page's key (so pages without a row are held too) and the row lock (SELECT ... FOR UPDATE),
// and commits with synchronous_commit on before it returns. Within the process it also holds a
// per-page lock (lock.h) so that the observer is told of a page's changes in their order.
//
// Connections: a pool of up to `pool_size` connections, opened when needed, each with its
// statements prepared. A connection found broken is reset before its next use; a request that
// meets a lost database fails with an error ("database: <reason>") and the next one tries again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page/lock.h"
#include "page/store.h"

namespace velto::page {

// Whether `location` names a database (a postgres:// or postgresql:// URI, or a libpq
// "key=value" connection string) rather than a data folder.
bool IsStoreUrl(std::string_view location);

// The schema version this program writes and reads.
inline constexpr int kPgSchemaVersion = 2;

// What the full-text search columns of a page's row hold (see the top).
struct SearchColumns {
  // nullopt: the page is never found (its row gets no tsvectors), e.g. when it is primed for
  // self-destruction.
  std::optional<std::string> words_of_name;  // lower case, the name's words
  std::string words_of_text;                 // lower case, the text's words ("" for none)
  std::string text;                          // the plain text as readers see it (snippets)
  std::vector<std::string> links;            // lower-case names of the pages linked to
};
// Decides the search columns of a page about to be written; called inside the transaction of
// the page's save, on the saving thread. Must be thread-safe.
using SearchColumnsFn = std::function<SearchColumns(const Page&)>;

// A result of Query: rows of text values, each a view into the result (valid while it lives).
class PgRows {
 public:
  virtual ~PgRows() = default;
  virtual int size() const = 0;
  virtual std::string_view Get(int row, int column) const = 0;
  virtual bool IsNull(int row, int column) const = 0;
};

class PgStore final : public Store {
 public:
  struct Connection;  // one pooled libpq connection and its state

  // The default pool size: a few connections per core.
  static std::size_t DefaultPoolSize();

  // Connects to `url` (any connection string libpq accepts), creates the schema when it is
  // missing and checks its version. Errors: "cannot connect to the database: <reason>", "the
  // database holds schema version N; this velto knows version 1".
  static Result<std::unique_ptr<PgStore>> Connect(std::string url,
                                                  std::size_t pool_size = DefaultPoolSize());
  ~PgStore() override;

  using Store::Open;
  Result<Page> Open(std::string_view name, PageParts parts) override;
  // Whether the page has a row (one indexed look-up).
  Result<bool> Holds(std::string_view name) override;
  Result<DirectoryListing> List() override;
  // kErase of a page without a row fails with "erase <name>: no such page".
  Status Modify(std::string_view name, const Modifier& fn) override;
  Result<std::optional<std::string>> LoadSessionKey() override;
  Result<std::string> StoreSessionKey(std::string_view key) override;

  // The keys (page file names) of every page, in byte order (for velto copy).
  Result<std::vector<std::string>> Keys();
  // The stored bytes of the page keyed `key` as they are, or nullopt when there is no row.
  Result<std::optional<std::string>> GetRecord(const std::string& key);
  // Writes one page's record bytes as they are, under `key` (a page file name), replacing any.
  Status PutRecord(const std::string& key, std::string_view record);
  // Whether the store holds no page.
  Result<bool> Empty();
  // Removes every page (for velto copy --force).
  Status Clear();

  // Sets what the search columns of every row written from now on hold (nullptr: rows are
  // written as not indexed). Call before the store is shared between threads.
  void SetSearchColumns(SearchColumnsFn fn) { search_columns_ = std::move(fn); }

  // Fills the search columns of the rows that are not indexed (`all`: of every row), a few
  // hundred rows a transaction, through the SearchColumnsFn set; a row saved meanwhile by a
  // process that filled them itself is left as that save wrote it. Tells `progress` (done,
  // total) after each batch. Returns the number of rows filled. Fails without a
  // SearchColumnsFn, or as any request does.
  Result<std::size_t> FillSearchColumns(
      bool all, const std::function<void(std::size_t, std::size_t)>& progress = {});

  // Runs one read-only statement `sql` with text parameters (NULL for nullopt) on a pooled
  // connection and hands its rows to `read`, for readers above this layer (search). Fails as
  // any request does, with the database's message.
  Status Query(const std::string& sql, const std::vector<std::optional<std::string>>& params,
               const std::function<void(const PgRows&)>& read);

 private:
  PgStore(std::string url, std::size_t pool_size);

  // A connection taken from the pool for one use; returned on destruction.
  class Lease {
   public:
    Lease(PgStore* store, Connection* conn) : store_(store), conn_(conn) {}
    Lease(Lease&& other) noexcept : store_(other.store_), conn_(other.conn_) {
      other.conn_ = nullptr;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Connection* operator->() const { return conn_; }
    Connection& operator*() const { return *conn_; }

   private:
    PgStore* store_;
    Connection* conn_;
  };

  // A connection that is open and has its statements prepared, or the reason there is none.
  Result<Lease> Acquire();
  void Release(Connection* conn);
  // Writes `record` under `key` on `c`, with the listing's columns taken from it and the
  // search columns from `page` (the decoded record; null: decoded here when needed).
  Status PutRecordOn(Connection& c, const std::string& key, std::string_view name,
                     std::string_view record, const Page* page);

  std::string url_;
  std::size_t pool_size_;
  SearchColumnsFn search_columns_;
  PageLocks locks_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> all_;  // every connection opened
  std::vector<Connection*> idle_;
};

}  // namespace velto::page
