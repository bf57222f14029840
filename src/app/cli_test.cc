/*
 * Drives the command line from the outside. Argument lists and environment variables go into
 * RunCli together with two string streams and a runner callback that stands where the server would
 * start, and the tests compare the exit status, the text on both streams, the logger level, the
 * settings handed to the runner and the folders left on disk. Tables of cases carry the bulk of
 * this, with "{D}" standing for a temporary folder. The logger level and the environment belong to
 * the whole process, so cases set them before a run and clear them after. The last test starts the
 * built binary through a shell instead.
 */
#include "app/cli.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/startup.h"
#include "base/log.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;

// Taken from the VELTO_VERSION macro, so the expected banners and version lines follow the build
// rather than a number written here.
const std::string kVersion = VELTO_VERSION;

// Gives each test an empty folder of its own, apart from one regular file named "plain", and a
// logger that starts at kTrace.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and dir_ can be set only after the call.
    std::string pattern = (fs::temp_directory_path() / "velto-cli-XXXXXX").string();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty dir_.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Because "plain" is a regular file, a path below it such as "{D}/plain/sub" cannot be
    // created. The data folder failures rely on this.
    std::ofstream(dir_ / "plain") << "x";
    // RunCli may lower the level, so the start value is fixed here; a later kWarn is then known to
    // come from the run.
    log::SetLevel(log::kTrace);
  }
  void TearDown() override {
    // With an error code passed in, remove_all reports a failed removal there instead of throwing
    // out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    log::SetLevel(log::kTrace);
  }
  // Replaces "{D}" with the temporary folder.
  std::string Expand(std::string s) const {
    // Each search begins at the front again, so the loop ends only as long as the folder's own
    // path does not contain "{D}".
    for (std::size_t at; (at = s.find("{D}")) != std::string::npos;) {
      s.replace(at, 3, dir_.string());
    }
    return s;
  }
  fs::path dir_;
};

// An option known to take a value swallows the next argument whatever it looks like, so "--host
// -x" leaves -x as the host. "---port 1" shows the contrast: the name is unknown and takes no
// value, so "1" is already the first other argument and lands in the rest.
TEST(NormaliseArgs, EveryFormBecomesTheLongForm) {
  using V = std::vector<std::string>;
  struct Case {
    V in;
    // Expected options in long form, in the order given and with their values, either as a
    // separate element or still joined by "=".
    V options;
    // Expected arguments from the first non-option onwards, unchanged even if they look like
    // options. A "--" that ends the options is itself dropped.
    V rest;
    const char* why;
  } cases[] = {
      {{"-olddata", "old"}, {"--olddata", "old"}, {}, "one dash, value next"},
      {{"--olddata=old"}, {"--olddata=old"}, {}, "two dashes, value after ="},
      {{"-olddata=old"}, {"--olddata=old"}, {}, "one dash, value after ="},
      {{"-p", "9"}, {"--port", "9"}, {}, "short form"},
      {{"-p=9"}, {"--port=9"}, {}, "short form with ="},
      {{"--p", "9"}, {"--port", "9"}, {}, "short name with two dashes"},
      {{"-d", "-debug", "--d"}, {"--debug", "--debug", "--debug"}, {}, "switch forms"},
      {{"--host", "-x"}, {"--host", "-x"}, {}, "the next argument is the value even with a dash"},
      {{"--data", "d", "migrate", "--port", "1"},
       {"--data", "d"},
       {"migrate", "--port", "1"},
       "options end at the first other argument"},
      {{"--", "-p", "1"}, {}, {"-p", "1"}, "-- ends the options"},
      {{"--bogus", "-x=1"}, {"--bogus", "-x=1"}, {}, "unknown options are kept as written"},
      {{"---port", "1"}, {"---port"}, {"1"}, "three dashes is not ours"},
      {{"-", "x"}, {}, {"-", "x"}, "a lone dash is an argument"},
      {{"--port"}, {"--port"}, {}, "missing value is left for the parser"},
      {{"-h", "-v", "--help", "-version"},
       {"--help", "--version", "--help", "--version"},
       {},
       "help and version"},
  };
  for (const auto& c : cases) {
    // New vectors for each case, so that leftovers of the previous case cannot take part in the
    // comparison.
    V options, rest;
    NormaliseArgs(c.in, &options, &rest);
    EXPECT_EQ(options, c.options) << c.why;
    EXPECT_EQ(rest, c.rest) << c.why;
  }
}

TEST_F(CliTest, CommandLinesRunTheRightActionWithTheRightValues) {
  // Usage errors print the whole help after their message, so the expected error texts are built
  // from the same function.
  const std::string help = HelpText();
  auto banner = [](const std::string& scheme, const std::string& host, const std::string& port) {
    return "\nRunning velto server (version " + kVersion + ") at " + scheme + "://" + host + ":" +
           port + "\n\n";
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    // Compared in full after "{D}" is expanded. It also decides whether the runner must have been
    // called, and with TLS or not.
    std::string out;
    std::string err;
    // kWarn shows that an action began without the debug switch; kTrace means either that debug
    // was on or that the run ended before the level was touched. The data folder that cannot be
    // made expects kWarn, since the level is lowered before the folder is tried.
    int level;            // logger level afterwards
    const char* created;  // folder under {D} that must exist afterwards, or nullptr
    const char* why;
  } cases[] = {
      {{"--data={D}/a", "--host", "127.0.0.1"},
       0,
       banner("http", "127.0.0.1", "8050"),
       "",
       log::kWarn,
       "a",
       "defaults: http, port 8050, quiet logger"},
      {{"-data", "{D}/b", "-host=h", "-p", "9000"},
       0,
       banner("http", "h", "9000"),
       "",
       log::kWarn,
       "b",
       "one-dash long forms and -p"},
      {{"--data", "{D}/c/d/e", "--host=h", "--port=1234", "-d"},
       0,
       banner("http", "h", "1234"),
       "",
       log::kTrace,
       "c/d/e",
       "-d keeps every level; parents are created"},
      {{"-data={D}/f", "-host", "h", "--debug"},
       0,
       banner("http", "h", "8050"),
       "",
       log::kTrace,
       "f",
       "--debug"},
      {{"--data={D}/g", "--host=h", "--cert=/c.pem"},
       0,
       banner("http", "h", "8050"),
       "",
       log::kWarn,
       "g",
       "a certificate alone is plain http"},
      {{"--data={D}/g", "--host=h", "--key", "/k.pem"},
       0,
       banner("http", "h", "8050"),
       "",
       log::kWarn,
       "g",
       "a key alone is plain http"},
      {{"--data={D}/g", "--host=h", "-cert", "/c.pem", "-key=/k.pem", "-p=443"},
       0,
       banner("https", "h", "443"),
       "",
       log::kWarn,
       "g",
       "both: https"},
      {{"--data={D}/h", "--host=h", "serve-please"},
       0,
       banner("http", "h", "8050"),
       "",
       log::kWarn,
       "h",
       "an unknown command runs the default action"},
      {{"--data={D}/i", "--host=h", "x", "--port=1"},
       0,
       banner("http", "h", "8050"),
       "",
       log::kWarn,
       "i",
       "options after the first argument are not read"},
      {{"--bogus"},
       1,
       "",
       "Incorrect Usage. The following argument was not expected: --bogus\n\n" + help,
       log::kTrace,
       nullptr,
       "undefined option"},
      {{"-data={D}/k", "--port", "99999"},
       1,
       "",
       "Incorrect Usage. --port: '99999' is not a port number (1 to 65535)\n\n" + help,
       log::kTrace,
       nullptr,
       "a port past 65535 would listen elsewhere than the banner says: nothing runs"},
      {{"-data={D}/k", "-p=65536"},
       1,
       "",
       "Incorrect Usage. --port: '65536' is not a port number (1 to 65535)\n\n" + help,
       log::kTrace,
       nullptr,
       "the first port past the range"},
      {{"-data={D}/k", "--port", "-1"},
       1,
       "",
       "Incorrect Usage. --port: '-1' is not a port number (1 to 65535)\n\n" + help,
       log::kTrace,
       nullptr,
       "a negative port"},
      {{"-data={D}/k", "--port=abc"},
       1,
       "",
       "Incorrect Usage. --port: 'abc' is not a port number (1 to 65535)\n\n" + help,
       log::kTrace,
       nullptr,
       "a service name is no port number"},
      {{"-data={D}/k", "--port=0"},
       1,
       "",
       "Incorrect Usage. --port: '0' is not a port number (1 to 65535)\n\n" + help,
       log::kTrace,
       nullptr,
       "port 0 would listen on a port the banner does not show"},
      {{"-data={D}/k", "--port=8080x"},
       1,
       "",
       "Incorrect Usage. --port: '8080x' is not a port number (1 to 65535)\n\n" + help,
       log::kTrace,
       nullptr,
       "digits followed by something else"},
      {{"--data={D}/l", "--host=h", "-p", "65535"},
       0,
       banner("http", "h", "65535"),
       "",
       log::kWarn,
       "l",
       "the last port of the range"},
      {{"--data={D}/l", "--host=h", "-p", "1"},
       0,
       banner("http", "h", "1"),
       "",
       log::kWarn,
       "l",
       "the first port of the range"},
      {{"--data={D}/m", "migrate", "--olddata", "{D}/plain"},
       1,
       "",
       "Incorrect Usage. The option --olddata comes after the command migrate: options go "
       "before the command\n\n" +
           help,
       log::kTrace,
       nullptr,
       "an option after the command would be ignored: nothing runs"},
      {{"--data={D}/m", "m", "x", "-d"},
       1,
       "",
       "Incorrect Usage. The option -d comes after the command migrate: options go before the "
       "command\n\n" +
           help,
       log::kTrace,
       nullptr,
       "the alias, an option after another argument"},
      {{"-data={D}/j", "--port"},
       1,
       "",
       "Incorrect Usage. --port: 1 required TEXT missing\n\n" + help,
       log::kTrace,
       nullptr,
       "missing value: nothing runs"},
      {{"--version"}, 0, "velto version " + kVersion + "\n", "", log::kTrace, nullptr, "version"},
      {{"-v"}, 0, "velto version " + kVersion + "\n", "", log::kTrace, nullptr, "short version"},
      {{"-version"},
       0,
       "velto version " + kVersion + "\n",
       "",
       log::kTrace,
       nullptr,
       "one-dash version"},
      {{"--help"}, 0, help, "", log::kTrace, nullptr, "help flag"},
      {{"-h"}, 0, help, "", log::kTrace, nullptr, "short help flag"},
      {{"help"}, 0, help, "", log::kTrace, nullptr, "help command"},
      {{"h"}, 0, help, "", log::kTrace, nullptr, "help alias"},
      {{"help", "backup"},
       0,
       "NAME:\n   velto backup - write a consistent copy of the wiki to a .tar.gz archive\n\n"
       "USAGE:\n   velto [global options] backup FILE.tar.gz\n",
       "",
       log::kTrace,
       nullptr,
       "help for a command that takes an argument"},
      {{"help", "nothing"},
       1,
       "",
       "No help topic for 'nothing'\n",
       log::kTrace,
       nullptr,
       "help for an unknown command"},
      {{"--data={D}/plain/sub"},
       1,
       "",
       "Can not create the data folder '{D}/plain/sub': Not a directory\n",
       log::kWarn,
       nullptr,
       "the data folder cannot be made: exit 1, no banner"},
      {{"--store", "postgresql://velto@/wiki?host={D}/no-server"},
       1,
       "",
       "velto: cannot connect to the database: connection to server on socket "
       "\"{D}/no-server/.s.PGSQL.5432\" failed: No such file or directory\n"
       "\tIs the server running locally and accepting connections on that socket?\n",
       log::kWarn,
       nullptr,
       "a database that cannot be reached: the reason, exit 1, no banner"},
      {{"--store={D}/folder"},
       1,
       "",
       "Incorrect Usage. --store: '{D}/folder' is not a database address (postgres://..., "
       "postgresql://... or key=value)\n\n" +
           help,
       log::kTrace,
       nullptr,
       "a --store that is no database address is a usage error"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(Expand(a));
    // The case before may have left the level at kWarn, which would make the kTrace expected after
    // a usage error fail.
    log::SetLevel(log::kTrace);
    std::ostringstream out, err;
    // The server itself is not started here: the runner records that the default action
    // reached it, with which settings.
    bool ran = false;
    // Starts out with default values and is filled only by the runner, so its fields mean
    // something only when the run got that far.
    ServerSettings got;
    // Returns at once, so RunCli comes back to the test instead of serving until stopped.
    auto runner = [&](const ServerSettings& s) {
      ran = true;
      got = s;
      return 0;
    };
    EXPECT_EQ(RunCli(args, out, err, runner), c.status) << c.why;
    // rfind with position 0 can match only at the very start, which makes it a prefix test. For a
    // usage error out is empty, nothing is found, and the runner must not have run.
    const bool served = c.out.rfind("\nRunning", 0) == 0;
    EXPECT_EQ(ran, served) << c.why;
    if (served) {
      // The scheme in the expected banner doubles as the expected TLS setting, so the text shown
      // to the user and the setting given to the server cannot drift apart unnoticed.
      EXPECT_EQ(got.tls, c.out.find("https://") != std::string::npos) << c.why;
    }
    // The expected texts need expanding as well, because some error messages quote the paths they
    // were given.
    EXPECT_EQ(out.str(), Expand(c.out)) << c.why;
    EXPECT_EQ(err.str(), Expand(c.err)) << c.why;
    EXPECT_EQ(log::GetLevel(), c.level) << c.why;
    if (c.created != nullptr) {
      EXPECT_TRUE(fs::is_directory(dir_ / c.created)) << c.why;
    }
  }
  // The folders j, k and m are named only by cases that must be refused, so finding one here means
  // a refused run still got as far as creating its data folder.
  EXPECT_FALSE(fs::exists(dir_ / "j")) << "a usage error creates nothing";
  EXPECT_FALSE(fs::exists(dir_ / "k")) << "a bad port creates nothing";
  EXPECT_FALSE(fs::exists(dir_ / "m")) << "an option after the command creates nothing";
}

TEST_F(CliTest, AllowedHostsReachTheServerInTheirComparedFormOrAreRefused) {
  // Together with the quoted entry and the text below this forms the complete message, which names
  // only the entry that was refused.
  const std::string usage = "Incorrect Usage. --allowed-hosts: ";
  const std::string why = " is not a host name (give names without scheme or port)\n\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> hosts;  // what the server gets
    // Holds the message without the help text, which the loop appends. It is compared only when
    // the status is not 0.
    std::string err;
    const char* why;
  } cases[] = {
      {{}, 0, {}, "", "not given: any host, as before"},
      {{"--allowed-hosts", ""}, 0, {}, "", "empty: any host"},
      {{"--allowed-hosts", "wiki.example"}, 0, {"wiki.example"}, "", "one name"},
      {{"-allowed-hosts= Wiki.Example. ,localhost,,127.0.0.1"},
       0,
       {"wiki.example", "localhost", "127.0.0.1"},
       "",
       "blanks, letter case, a final dot and empty entries do not count"},
      {{"--allowed-hosts", "::1,[FE80::1]"},
       0,
       {"[::1]", "[fe80::1]"},
       "",
       "IPv6, with or without brackets"},
      {{"--allowed-hosts", "wiki.example:8050"},
       1,
       {},
       usage + "\"wiki.example:8050\"" + why,
       "a port"},
      {{"--allowed-hosts", "a.example,http://wiki.example"},
       1,
       {},
       usage + "\"http://wiki.example\"" + why,
       "a scheme"},
      {{"--allowed-hosts", "*.example"}, 1, {}, usage + "\"*.example\"" + why, "no wildcards"},
  };
  for (const auto& c : cases) {
    // Every case here can reach the default action, which would otherwise create its default
    // folder "data" in the working folder of the test run.
    std::vector<std::string> args = {Expand("--data={D}/d")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    // A refused run leaves this at its defaults, so the empty host list expected for such a case
    // holds without a special branch.
    ServerSettings got;
    bool ran = false;
    const int status = RunCli(args, out, err, [&](const ServerSettings& s) {
      ran = true;
      got = s;
      return 0;
    });
    EXPECT_EQ(status, c.status) << c.why;
    EXPECT_EQ(ran, c.status == 0) << c.why;
    EXPECT_EQ(got.allowed_hosts, c.hosts) << c.why;
    if (c.status != 0) {
      EXPECT_EQ(err.str(), c.err + HelpText()) << c.why;
    }
  }
  // From the environment, checked alike.
  for (const auto& [value, status, hosts] :
       std::vector<std::tuple<const char*, int, std::vector<std::string>>>{
           {"Wiki.Example,::1", 0, {"wiki.example", "[::1]"}}, {"wiki.example:80", 1, {}}}) {
    ::setenv("VELTO_ALLOWED_HOSTS", value, 1);
    std::ostringstream out, err;
    ServerSettings got;
    // The variable has to stay set for the whole call and is removed straight after it, before the
    // comparison, so that later runs in this process do not inherit it.
    EXPECT_EQ(RunCli({Expand("--data={D}/d")}, out, err,
                     [&](const ServerSettings& s) {
                       got = s;
                       return 0;
                     }),
              status)
        << value;
    ::unsetenv("VELTO_ALLOWED_HOSTS");
    EXPECT_EQ(got.allowed_hosts, hosts) << value;
  }
}

TEST(HelpText, ListsVersionCommandsAndOptionsWithDefaults) {
  const std::string help = HelpText();
  // Looks for fragments rather than comparing the whole text, so layout and wording around them
  // can change without touching this list.
  for (const std::string& want : {
           std::string("velto - a simple wiki"),
           "VERSION:\n   " + kVersion + "\n",
           std::string("help, h"),
           std::string("--data value"),
           std::string("data folder to use (default: \"data\")"),
           std::string("data folder for migrating"),
           std::string("host to use"),
           std::string("--port value, -p value"),
           std::string("port to use (default: \"8050\")"),
           std::string("absolute path to SSL public sertificate"),
           std::string("absolute path to SSL private key"),
           std::string("--allowed-hosts value"),
           std::string("comma-separated host names to answer to (none: any)"),
           std::string("--debug, -d"),
           std::string("turn on debugging"),
           std::string("--help, -h"),
           std::string("show help"),
           std::string("--version, -v"),
           std::string("print the version"),
           std::string("port to use (default: \"8050\") [$VELTO_PORT]"),
           std::string("--metrics value"),
           std::string("   check "),
           std::string("   backup "),
       }) {
    // Prints the whole help on failure, since the missing fragment alone does not show what is
    // there instead.
    EXPECT_NE(help.find(want), std::string::npos) << want << "\n" << help;
  }
  // The options appear in their fixed order.
  std::size_t last = 0;
  for (const char* o : {"--data", "--page-cache", "--olddata", "--host", "--port", "--cert", "--key", "--debug",
                        "--access-log", "--metrics", "--stop-timeout", "--allowed-hosts", "--help",
                        "--version"}) {
    // The three leading blanks match an option where it opens its own entry, not where a
    // description mentions it.
    std::size_t at = help.find(std::string("   ") + o);
    // Stops at a missing option; otherwise npos, the largest value, would become the last position
    // and every later option would fail too.
    ASSERT_NE(at, std::string::npos) << o;
    EXPECT_GT(at, last) << o;
    last = at;
  }
}

// Every setting may come from the environment; the command line wins.
TEST_F(CliTest, SettingsComeFromTheEnvironmentAndFlagsWin) {
  using Env = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    // Variables set just for this case; "{D}" is expanded in their values as it is in arguments
    // elsewhere.
    Env env;
    std::vector<std::string> args;
    int status;
    // Settings the runner must receive. Refused cases leave them empty, as the loop does not
    // compare them.
    std::string port, host, access_log, metrics;
    // In seconds: 20 is the default, and 9999 is refused because it exceeds the 3600 of an hour.
    int stop_timeout;
    bool tls;
    int level;
    const char* why;
    // Stands last with a default so that cases can leave it out and expect 16 MiB, that is
    // 16777216 bytes. The case with VELTO_LISTING_CACHE set to 1 expects 1 << 20, or 1048576,
    // because the setting counts in MiB.
    std::size_t listing_cache = std::size_t{16} << 20;
  } cases[] = {
      {{{"VELTO_DATA", "{D}/e1"}, {"VELTO_HOST", "h"}, {"VELTO_PORT", "9000"}},
       {}, 0, "9000", "h", "", "", 20, false, log::kWarn, "data, host and port"},
      {{{"VELTO_DATA", "{D}/e1"}, {"VELTO_PORT", "9000"}, {"VELTO_HOST", "h"}},
       {"--port", "1", "-host=g"}, 0, "1", "g", "", "", 20, false, log::kWarn, "flags win"},
      {{{"VELTO_DATA", "{D}/e1"}, {"VELTO_PORT", ""}},
       {}, 0, "8050", "", "", "", 20, false, log::kWarn, "an empty variable counts as unset"},
      {{{"VELTO_DATA", "{D}/e1"}, {"VELTO_DEBUG", "1"}},
       {}, 0, "8050", "", "", "", 20, false, log::kTrace, "debug on"},
      {{{"VELTO_DATA", "{D}/e1"}, {"VELTO_DEBUG", "false"}},
       {}, 0, "8050", "", "", "", 20, false, log::kWarn, "debug off"},
      {{{"VELTO_DATA", "{D}/e1"}, {"VELTO_CERT", "/c.pem"}, {"VELTO_KEY", "/k.pem"}},
       {}, 0, "8050", "", "", "", 20, true, log::kWarn, "TLS files"},
      {{{"VELTO_DATA", "{D}/e1"}, {"VELTO_ACCESS_LOG", "/var/log/velto/access.log"},
        {"VELTO_METRICS", "127.0.0.1:9100"}, {"VELTO_STOP_TIMEOUT", "5"}},
       {}, 0, "8050", "", "/var/log/velto/access.log", "127.0.0.1:9100", 5, false, log::kWarn,
       "the operator's settings"},
      {{{"VELTO_DATA", "{D}/e1"}, {"VELTO_LISTING_CACHE", "1"}},
       {}, 0, "8050", "", "", "", 20, false, log::kWarn, "a smaller listing cache", 1 << 20},
      {{{"VELTO_DATA", "{D}/e1"}},
       {"--listing-cache", "0"}, 0, "8050", "", "", "", 20, false, log::kWarn,
       "the listing cache off", 0},
      {{{"VELTO_DATA", "{D}/e1"}, {"VELTO_PORT", "70000"}},
       {}, 1, "", "", "", "", 0, false, log::kTrace, "a variable is checked as its flag is"},
      {{{"VELTO_DATA", "{D}/e1"}, {"VELTO_STOP_TIMEOUT", "soon"}},
       {}, 1, "", "", "", "", 0, false, log::kTrace, "a bad value is a usage error"},
      {{{"VELTO_DATA", "{D}/e1"}},
       {"--stop-timeout", "9999"}, 1, "", "", "", "", 0, false, log::kTrace,
       "a time-out beyond an hour is refused"},
  };
  for (const auto& c : cases) {
    // setenv copies the value, so the temporary string from Expand may go away at once; the final
    // 1 replaces a value already present.
    for (const auto& [name, value] : c.env) ::setenv(name, Expand(value).c_str(), 1);
    log::SetLevel(log::kTrace);
    std::ostringstream out, err;
    ServerSettings got;
    bool ran = false;
    std::size_t listing_cache = 0;  // of the store, which lives while the server runs
    const int status = RunCli(c.args, out, err, [&](const ServerSettings& s) {
      ran = true;
      got = s;
      // The size has to be read inside the runner. The settings copied above keep only a pointer
      // to the store, which must not be followed once RunCli has returned.
      if (s.data_folder != nullptr) listing_cache = s.data_folder->ListingCacheBytes();
      return 0;
    });
    // Cleared before the checks, and so before the `continue` below, which keeps one case's
    // variables out of the next.
    for (const auto& [name, value] : c.env) ::unsetenv(name);
    EXPECT_EQ(status, c.status) << c.why << ": " << err.str();
    EXPECT_EQ(ran, c.status == 0) << c.why;
    EXPECT_EQ(log::GetLevel(), c.level) << c.why;
    // A refused run hands over no settings, so its status and logger level are all there is to
    // compare.
    if (!ran) continue;
    EXPECT_TRUE(fs::is_directory(dir_ / "e1")) << c.why;
    EXPECT_EQ(got.port, c.port) << c.why;
    EXPECT_EQ(got.host, c.host) << c.why;
    EXPECT_EQ(got.access_log, c.access_log) << c.why;
    EXPECT_EQ(got.metrics, c.metrics) << c.why;
    EXPECT_EQ(got.stop_timeout, c.stop_timeout) << c.why;
    EXPECT_EQ(got.tls, c.tls) << c.why;
    EXPECT_EQ(listing_cache, c.listing_cache) << c.why;
  }

  // The migrate command reads its old folder from the environment too.
  ::setenv("VELTO_OLDDATA", Expand("{D}/nope").c_str(), 1);
  std::ostringstream out, err;
  // No runner is passed, since migrate has to end without reaching the server. The message is
  // expected on out rather than err, and without a newline at its end.
  EXPECT_EQ(RunCli({"--data", Expand("{D}/m"), "migrate"}, out, err), 1);
  ::unsetenv("VELTO_OLDDATA");
  EXPECT_EQ(out.str(), Expand("Can not find '{D}/nope', does it exist?"));
}

// The page cache's bound reaches the file store, from the flag or its variable, in MiB.
TEST_F(CliTest, ThePageCacheBoundComesFromItsSetting) {
  const struct {
    const char* env;  // VELTO_PAGE_CACHE, or null
    std::vector<std::string> args;
    int status;
    // The bound in bytes, while the setting is in MiB: "8" must arrive as 8 << 20, or 8388608.
    // Refused cases do not compare it.
    std::size_t bytes;
    const char* why;
  } cases[] = {
      {nullptr, {}, 0, std::size_t{32} << 20, "the default"},
      {"8", {}, 0, std::size_t{8} << 20, "from the environment"},
      {"8", {"--page-cache", "0"}, 0, 0, "the flag wins; 0 turns it off"},
      {nullptr, {"--page-cache", "-1"}, 1, 0, "no negative bound"},
      {nullptr, {"--page-cache", "lots"}, 1, 0, "not a number"},
  };
  for (const auto& c : cases) {
    if (c.env != nullptr) ::setenv("VELTO_PAGE_CACHE", c.env, 1);
    std::vector<std::string> args = {"--data", Expand("{D}/cache")};
    // The case's own arguments follow the data folder, so an empty list still gives a complete
    // command line.
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    // An optional keeps "no store was seen" apart from a bound of 0; with a plain number the case
    // that turns the cache off would pass even if the runner were not called.
    std::optional<std::size_t> bound;
    const int status = RunCli(args, out, err, [&](const ServerSettings& s) {
      if (s.data_folder != nullptr) bound = s.data_folder->page_cache().max_bytes();
      return 0;
    });
    ::unsetenv("VELTO_PAGE_CACHE");
    EXPECT_EQ(status, c.status) << c.why << ": " << err.str();
    if (c.status == 0) {
      EXPECT_EQ(bound, c.bytes) << c.why;
    }
  }
}

// The real program, as a user runs it.
struct ProcessRun {
  // The exit code of the command, or -1 when it could not be started or did not exit normally, for
  // instance when a signal ended it.
  int status;
  // Only what reached standard output; a command that wants its error text here has to redirect it
  // with 2>&1.
  std::string output;
};

// Runs the command through the system shell, so redirections, `cd` and `umask` work, and paths put
// into it need quoting.
ProcessRun Shell(const std::string& command) {
  ProcessRun r{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads until fread returns 0, so the command has closed its output before pclose waits for it.
  // Passing the length to append keeps any zero bytes.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  // pclose returns the raw wait status, not the exit code: an exit with 1 has to be taken out with
  // WEXITSTATUS.
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST_F(CliTest, TheProgramItself) {
  const std::string velto = std::string(VELTO_BINARY_DIR) + "/velto";
  ProcessRun version = Shell(velto + " --version 2>&1");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "velto version " + kVersion + "\n");

  // The order of the redirections matters: standard error is first sent to the pipe, then standard
  // output alone is discarded, so the output holds nothing but error text.
  ProcessRun bad = Shell(velto + " -nonsense 2>&1 >/dev/null");
  EXPECT_NE(bad.status, 0);
  // Only the beginning is compared; "NAME:" shows that the help text follows the message.
  EXPECT_EQ(bad.output.rfind(
                "Incorrect Usage. The following argument was not expected: -nonsense\n\nNAME:", 0),
            0u)
      << bad.output;

  // A port out of range: refused before the banner, with a non-zero status.
  // (`timeout`: a program that took the port would serve until stopped.)
  ProcessRun far =
      Shell("timeout 5 " + velto + " --data '" + dir_.string() + "/far' --port 99999 2>&1");
  // Exactly 1, since `timeout` reports 124 for a program it had to stop; a server that accepted
  // the port would therefore be noticed.
  EXPECT_EQ(far.status, 1);
  EXPECT_EQ(far.output.rfind("Incorrect Usage. --port: '99999' is not a port number", 0), 0u)
      << far.output;
  ProcessRun late =
      Shell("timeout 5 " + velto + " --data '" + dir_.string() + "/late' migrate --olddata x 2>&1");
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.output.rfind("Incorrect Usage. The option --olddata comes after the command", 0),
            0u)
      << late.output;
  EXPECT_FALSE(fs::exists(dir_ / "far"));
  EXPECT_FALSE(fs::exists(dir_ / "late"));

  // No options: the folder "data" under the working folder, mode 0755, the http banner. The
  // server then runs until it is stopped (here by `timeout` after a second: status 124), or
  // ends with status 1 when port 8050 is already taken on this machine.
  ProcessRun plain =
      Shell("cd '" + dir_.string() + "' && umask 022 && timeout 1 " + velto + " 2>/dev/null");
  EXPECT_TRUE(plain.status == 124 || plain.status == 1) << plain.status;
  // Without --host the banner shows an address of this machine, so the expected text asks for it
  // at run time.
  const std::string host = GetLocalIP();
  // Required for both accepted statuses, because the banner is printed before a port already in
  // use ends the program.
  EXPECT_EQ(plain.output,
            "\nRunning velto server (version " + kVersion + ") at http://" + host + ":8050\n\n");
  struct stat st {};
  // Fatal on failure, as the mode checks below would otherwise read a struct that was not filled
  // in.
  ASSERT_EQ(stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the set-user, set-group and sticky bits beside the permissions, so none of them
  // may be set. The command fixes its own umask, which makes the result independent of the
  // caller's.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  ProcessRun bad_folder = Shell(velto + " --data '" + dir_.string() + "/plain/x' 2>&1");
  EXPECT_EQ(bad_folder.status, 1);
  EXPECT_EQ(bad_folder.output,
            "Can not create the data folder '" + dir_.string() + "/plain/x': Not a directory\n");
}

}  // namespace
}  // namespace velto::app
