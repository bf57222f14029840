// The command line of velto: global options first, then at most one command name.
//
//   velto [global options] [command]
//
// A long option may be written with one or two leading dashes (-olddata == --olddata), its value
// after "=" or as the next argument. The first argument that is not an option is looked up as a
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
  std::string olddata;
  std::string host;
  std::string port = "8050";
  std::string cert;
  std::string key;
  bool debug = false;
};

// A command: runs with the parsed options and returns the process exit status.
struct Command {
  std::string name;
  std::string alias;
  std::string usage;
  std::function<int(const Options&, std::ostream& out, std::ostream& err)> run;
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

// The default action: logger level, data folder, banner, then `run_server`. Exit 1 (message on
// `err`) when the data folder cannot be created.
int RunDefault(const Options& options, std::ostream& out, std::ostream& err,
               const ServerRunner& run_server = RunServer);

// The migrate command: logger level, data folder, then migrate::migrate of --olddata. Prints
// "You need to specify folder with -olddata" (no --olddata; the data folder is not created) or
// "Can not find '<olddata>', does it exist?" on `out` and exits 1; a migration that stops on an
// error prints "velto: migration stopped: <error>" on `err` and exits 1; 0 when all went well.
int RunMigrate(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace velto::app
