// Test support: a PostgreSQL server of the tests' own, from the Debian package postgresql,
// initialised in a temporary folder and listening only on a Unix socket in it (no TCP port).
// As root the server runs as the user nobody (initdb refuses root); the folder is theirs.
#pragma once

#include <string>

#include "base/result.h"

namespace velto::page {

class TempPostgres {
 public:
  // Where the server programs are looked for (VELTO_PG_BIN overrides).
  static std::string BinFolder();

  // Initialises and starts the server. Fails with a message naming the package postgresql when
  // its programs are missing, or with the programs' output when they fail.
  static Result<TempPostgres*> Start();
  ~TempPostgres();  // stops the server and removes the folder

  // Makes a new empty database and gives its address (a postgresql:// URI whose host is the
  // socket folder).
  Result<std::string> NewDatabase();
  // The address of the database `db`.
  std::string Url(const std::string& db) const;

  // Stops the server at once (as a crash would) / starts it again on the same folder.
  Status Stop();
  Status Restart();

  const std::string& folder() const { return folder_; }

 private:
  TempPostgres() = default;
  // Runs a server program as the server's user; its output goes to the log in the folder.
  Status Run(const std::string& command);

  std::string folder_;
  int databases_ = 0;
  bool running_ = false;
};

}  // namespace velto::page
