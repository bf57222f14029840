/*
 * Runs a private PostgreSQL server by calling initdb and pg_ctl through the shell, with folder_
 * holding the data, the logs and the socket. Start makes the folder, initialises it, writes the
 * settings and starts the server through Restart; NewDatabase then connects to the built-in
 * postgres database to create another one. running_ carries the outcome of the last start to the
 * destructor, which stops the server if needed before it deletes the folder.
 */
#include "page/pg_testing.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velto::page {
namespace {

// Wraps s in single quotes for the shell; a quote inside closes the string, adds an escaped quote
// and reopens it, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string TempPostgres::BinFolder() {
  const char* bin = std::getenv("VELTO_PG_BIN");
  return bin != nullptr && *bin != '\0' ? bin : "/usr/lib/postgresql/15/bin";
}

Status TempPostgres::Run(const std::string& command) {
  std::string line = command + " >>" + Quote(folder_ + "/log") + " 2>&1";
  // The redirection is inside the quoted line, so the log is opened by nobody, who owns the
  // folder, and paths already quoted are quoted a second time.
  if (::geteuid() == 0) line = "runuser -u nobody -- sh -c " + Quote(line);
  if (std::system(line.c_str()) != 0) {
    std::ifstream log(folder_ + "/log");
    std::stringstream text;
    text << log.rdbuf();
    return Error{"`" + command + "` failed:\n" + text.str()};
  }
  return Status::Ok();
}

Result<TempPostgres*> TempPostgres::Start() {
  const std::string bin = BinFolder();
  if (!std::filesystem::exists(bin + "/initdb") || !std::filesystem::exists(bin + "/pg_ctl")) {
    return Error{"the PostgreSQL server programs (initdb, pg_ctl) are not in " + bin +
                 ": install the Debian package postgresql (scripts/setup does)"};
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "velto-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Error{"mkdtemp failed"};
  auto* pg = new TempPostgres();
  pg->folder_ = pattern;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::chown(pattern.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      delete pg;
      return Error{"cannot give " + pattern + " to the user nobody"};
    }
  }
  const std::string data = pg->folder_ + "/data";
  if (Status s = pg->Run(bin + "/initdb -D " + Quote(data) +
                         " -A trust -U velto --no-sync --no-instructions -E UTF8");
      !s) {
    // The destructor removes the folder; running_ is still false, so no stop is tried.
    delete pg;
    return s.error();
  }
  {
    // Appended after initdb's own settings, because PostgreSQL takes the last value given for a
    // name.
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << "listen_addresses = ''\nunix_socket_directories = '" << pg->folder_
         << "'\nmax_connections = 300\nfsync = off\nshared_buffers = 32MB\n";
  }
  if (Status s = pg->Restart(); !s) {
    delete pg;
    return s.error();
  }
  return pg;
}

Status TempPostgres::Restart() {
  // With -w, pg_ctl returns once the server accepts connections, or fails after 60 seconds.
  Status s = Run(BinFolder() + "/pg_ctl -D " + Quote(folder_ + "/data") + " -w -t 60 -l " +
                 Quote(folder_ + "/server.log") + " start");
  running_ = s.ok();
  return s;
}

Status TempPostgres::Stop() {
  running_ = false;
  return Run(BinFolder() + "/pg_ctl -D " + Quote(folder_ + "/data") + " -w -m immediate stop");
}

TempPostgres::~TempPostgres() {
  if (running_) (void)Stop();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string TempPostgres::Url(const std::string& db) const {
  return "postgresql://velto@/" + db + "?host=" + folder_;
}

Result<std::string> TempPostgres::NewDatabase() {
  const std::string db = "wiki" + std::to_string(++databases_);
  PGconn* conn = PQconnectdb(Url("postgres").c_str());
  Status s = Status::Ok();
  if (PQstatus(conn) != CONNECTION_OK) {
    s = Error{std::string("cannot connect: ") + PQerrorMessage(conn)};
  } else {
    PGresult* r = PQexec(conn, ("CREATE DATABASE " + db).c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      s = Error{std::string("CREATE DATABASE: ") + PQerrorMessage(conn)};
    }
    PQclear(r);
  }
  // libpq needs PQfinish even when the connection failed, and the error text was copied before
  // this.
  PQfinish(conn);
  if (!s) return s.error();
  return Url(db);
}

}  // namespace velto::page
