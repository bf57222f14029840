// The command line of velto: global options first, then at most one command name.
//
//   velto [global options] [command]
//
// A long option may be written with one or two leading dashes (-olddata == --olddata), its value
// after "=" or as the next argument. Each option may also come from an environment variable
// (VELTO_DATA for --data, VELTO_PORT for --port, ...; see HelpText); an option on the command
// line wins over its variable, and a variable set to the empty text counts as unset. The first argument that is not an option is looked up as a
// command name or alias; when it names none it is ignored and the default action (run the
// server) runs. Invalid options print "Incorrect Usage. <error>", an empty line and the help
// screen on the error stream, and give a non-zero status without running anything. So do a
// --port that is not a number from 1 to 65535 (the server would listen elsewhere than the banner
// says) and an option written after a command name (`velto migrate --olddata X`), which would
// otherwise be ignored.
//
// Not thread-safe: called once from main.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"

namespace velto::app {

// What the default action calls last with the server settings; returns the exit status.
// RunServer in the program; tests pass one that records the settings and returns at once.
using ServerRunner = std::function<int(const ServerSettings&)>;

// The global options after parsing, with their defaults.
struct Options {
  std::string data = "data";
  int page_cache = 32;  // --page-cache: MiB for the file store's page cache; 0: none
  std::string olddata;
  std::string store;   // a database address; empty: the pages are files in `data`
  int store_pool = 0;  // database connections per process; 0: the store's default
  // The copy command's own options (after its name).
  std::string copy_from;
  std::string copy_to;
  bool copy_force = false;
  std::string host;
  std::string port = "8050";
  std::string cert;
  std::string key;
  // Comma-separated host names the server answers to; empty: any (checked while parsing).
  std::string allowed_hosts;
  bool debug = false;
  std::string access_log;  // --access-log: the access log's file; empty: standard output
  std::string metrics;     // --metrics HOST:PORT: the metrics listener; empty: none
  int stop_timeout = 20;   // --stop-timeout: seconds a graceful stop waits for requests
  bool no_search = false;  // --no-search: run without the search index
  int listing_cache_mib = 16;  // --listing-cache: bound of the file store's listing cache
};

// A command: runs with the parsed options and the arguments after the command name, and returns
// the process exit status.
struct Command {
  std::string name;
  std::string alias;
  std::string usage;
  std::function<int(const Options&, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err)>
      run;
  std::string arguments;  // the arguments it takes, for its help ("FILE.tar.gz"), or empty
};

// The commands in the order the help screen lists them (the help command comes last and is
// handled by RunCli itself). To add a command, add an entry here (cli.cc).
const std::vector<Command>& Commands();

// Rewrites the arguments after the program name so that every option of ours has the form
// "--name" or "--name=value" (the short forms -p and -d and the one-dash long forms become the
// long form; "-p=1" becomes "--port=1"); an option that takes a value keeps the next argument as
// its value. Stops at the first argument that is not an option (or after "--"): that argument
// and all after it are returned in `rest`, untouched. Unknown options are kept as written.
void NormaliseArgs(const std::vector<std::string>& args, std::vector<std::string>* options,
                   std::vector<std::string>* rest);

// The help screen: name and usage line, synopsis, version, commands with aliases, global
// options with their defaults.
std::string HelpText();

// Parses the command line and runs one action; returns the exit status. Help and version go to
// `out`, usage errors to `err`.
int RunCli(int argc, char** argv, std::ostream& out, std::ostream& err);
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const ServerRunner& run_server = RunServer);

// The default action: logger level, data folder, the file store on it (temporary files of
// interrupted saves removed), banner, then `run_server` with the store in its settings. Exit 1
// (message on `err`) when the data folder cannot be created.
int RunDefault(const Options& options, std::ostream& out, std::ostream& err,
               const ServerRunner& run_server = RunServer);

// The migrate command: logger level, data folder, then migrate::migrate of --olddata into the
// file store of the data folder. Prints
// "You need to specify folder with -olddata" (no --olddata; the data folder is not created) or
// "Can not find '<olddata>', does it exist?" on `out` and exits 1; a migration that stops on an
// error prints "velto: migration stopped: <error>" on `err` and exits 1; 0 when all went well.
int RunMigrate(const Options& options, std::ostream& out, std::ostream& err);

// The check command (ops/check.h) on the data folder, which must exist (it is not created).
// Prints each damaged file or version on `out` as "<file> (<page>): <problem>", with
// "version <edit time> (<local time>)" for a damaged version (at most ten lines per file, then
// a count of the rest), a note per kept damaged copy or temporary file, then a summary line.
// Shows progress on standard error when that is a terminal. Exit 0 when nothing is damaged,
// 1 when something is, 2 when the data folder cannot be read or an argument is given.
int RunCheck(const Options& options, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err);

// The backup command (ops/backup.h): writes the archive named by the one argument and prints
// "velto backup: <n> files, <bytes> bytes to <archive>" on `out`, and a warning per page file
// that did not decode on `err`. Shows progress on standard error when that is a terminal.
// Exit 0 when the archive was written, 1 when not (the reason on `err`; nothing is left under
// the archive's name), 2 when the argument is missing or more are given.
int RunBackup(const Options& options, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err);

// The copy command (copy.h): prints "copied N pages from A to B" on `out` and exits 0, or
// "velto: copy stopped: <error>" on `err` and exits 1. Progress goes to the terminal (stderr).
int RunCopy(const Options& options, std::ostream& out, std::ostream& err);

// The reindex command (search/xapian_index.h): makes the search index of the data folder, which
// must exist, anew from its page files, and prints "velto reindex: <n> pages indexed in <s> s"
// on `out`. Shows progress on standard error when that is a terminal. Exit 0 when the index was
// made, 1 when not (the reason on `err`, e.g. a running velto holds the index; the old index is
// then as it was), 2 when the data folder cannot be read, an argument is given or the pages are
// in a database (--store).
int RunReindex(const Options& options, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

}  // namespace velto::app
