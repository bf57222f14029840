#include "app/cli.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <array>
#include <iostream>
#include <charconv>
#include <optional>

#include "app/copy.h"
#include "app/startup.h"
#include "base/log.h"
#include "http/site.h"
#include "migrate/migrate.h"
#include "page/file_store.h"
#include "page/file_system.h"
#include "page/pg_store.h"
#include "search/pg_search.h"

namespace velto::app {
namespace {

// One global option: its long name, its short form (or empty), whether it takes a value, the
// help text, the default shown in help and the environment variable it may come from.
struct OptionSpec {
  std::string_view name;
  std::string_view short_name;
  bool takes_value;
  std::string_view usage;
  std::string_view shown_default;
  std::string_view env;
};

constexpr auto kOptions = std::to_array<OptionSpec>({
    {"data", "", true, "data folder to use", "data", "VELTO_DATA"},
    {"store", "", true,
     "PostgreSQL database to keep the pages in (postgres://user:pass@host:port/db or a libpq "
     "connection string) instead of the data folder",
     "", "VELTO_STORE"},
    {"store-pool", "", true, "database connections per process (default: 2 per core)", "",
     "VELTO_STORE_POOL"},
    {"page-cache", "", true,
     "MiB of memory for the pages that views read from the data folder (0: none)", "32",
     "VELTO_PAGE_CACHE"},
    {"olddata", "", true, "data folder for migrating", "", "VELTO_OLDDATA"},
    {"host", "", true, "host to use", "", "VELTO_HOST"},
    {"port", "p", true, "port to use", "8050", "VELTO_PORT"},
    {"cert", "", true, "absolute path to SSL public sertificate", "", "VELTO_CERT"},
    {"key", "", true, "absolute path to SSL private key", "", "VELTO_KEY"},
    {"debug", "d", false, "turn on debugging", "", "VELTO_DEBUG"},
    {"access-log", "", true, "file for the access log, reopened on SIGHUP (none: standard output)",
     "", "VELTO_ACCESS_LOG"},
    {"metrics", "", true, "HOST:PORT of the metrics and health listener (none: off)", "",
     "VELTO_METRICS"},
    {"stop-timeout", "", true, "seconds SIGTERM waits for requests in flight", "20",
     "VELTO_STOP_TIMEOUT"},
    {"listing-cache", "", true, "MiB the directory listing may keep of what it read (0: off)",
     "16", "VELTO_LISTING_CACHE"},
    {"allowed-hosts", "", true, "comma-separated host names to answer to (none: any)", "",
     "VELTO_ALLOWED_HOSTS"},
    {"no-search", "", false, "run without the search index (no search, no \"Linked from\")", "",
     "VELTO_NO_SEARCH"},
    {"help", "h", false, "show help", "", ""},
    {"version", "v", false, "print the version", "", ""},
});

// The environment variable of an option of kOptions.
std::string Env(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return std::string(o.env);
  }
  return {};
}

constexpr std::string_view kHelpUsage = "Shows a list of commands or help for one command";

const OptionSpec* FindOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name || (!o.short_name.empty() && name == o.short_name)) return &o;
  }
  return nullptr;
}

const Command* FindCommand(std::string_view name) {
  for (const auto& c : Commands()) {
    if (name == c.name || (!c.alias.empty() && name == c.alias)) return &c;
  }
  return nullptr;
}

// The check of --port: decimal digits making a number from 1 to 65535. Anything else would
// make the server listen on some other port (or none) than the banner shows.
std::string CheckPort(const std::string& value) {
  unsigned port = 0;
  const char* end = value.data() + value.size();
  const auto [stop, ec] = std::from_chars(value.data(), end, port);
  if (value.empty() || ec != std::errc() || stop != end || port < 1 || port > 65535) {
    return "'" + value + "' is not a port number (1 to 65535)";
  }
  return {};
}

// The CLI11 check of --allowed-hosts: empty when the list is good, else the reason.
std::string CheckAllowedHosts(const std::string& list) {
  auto hosts = http::ParseAllowedHosts(list);
  return hosts.ok() ? std::string() : hosts.error().message;
}

// The first option written after the command name in `rest` (rest[0] names a command), or
// nullptr: options are global and go before the command, so one after it would be ignored.
const std::string* OptionAfterCommand(const std::vector<std::string>& rest) {
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i].size() > 1 && rest[i][0] == '-') return &rest[i];
  }
  return nullptr;
}

std::string CommandHelp(const Command& c) {
  std::string out = "NAME:\n   velto " + c.name + " - " + c.usage +
                    "\n\nUSAGE:\n   velto [global options] " + c.name +
                    (c.arguments.empty() ? "" : " " + c.arguments) + "\n";
  if (!c.alias.empty()) out += "\nALIASES:\n   " + c.alias + "\n";
  return out;
}

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"migrate", "m", "migrate from the old velto",
       [](const Options& o, const std::vector<std::string>&, std::ostream& out,
          std::ostream& err) { return RunMigrate(o, out, err); },
       ""},
      {"check", "", "check every page file and version in the data folder", RunCheck, ""},
      {"backup", "", "write a consistent copy of the wiki to a .tar.gz archive", RunBackup,
       "FILE.tar.gz"},
      {"copy", "", "copy every page from one data folder or database to another",
       [](const Options& o, const std::vector<std::string>&, std::ostream& out,
          std::ostream& err) { return RunCopy(o, out, err); },
       "--from SOURCE --to TARGET [--force]"},
      {"reindex", "", "rebuild the search index (of the data folder, or of the database)", RunReindex, ""},
  };
  return commands;
}

void NormaliseArgs(const std::vector<std::string>& args, std::vector<std::string>* options,
                   std::vector<std::string>* rest) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    std::string_view body(a);
    body.remove_prefix(body.substr(0, 2) == "--" ? 2 : 1);
    std::string_view name = body.substr(0, body.find('='));
    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr || body.empty() || body[0] == '-') {
      options->push_back(a);  // not ours: the parser reports it
      continue;
    }
    std::string canonical = "--" + std::string(spec->name);
    if (name.size() < body.size()) {
      canonical += body.substr(name.size());  // "=value" as written
      options->push_back(canonical);
    } else {
      options->push_back(canonical);
      if (spec->takes_value && i + 1 < args.size()) options->push_back(args[++i]);
    }
  }
  rest->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string HelpText() {
  std::string out =
      "NAME:\n   velto - a simple wiki\n\nUSAGE:\n   velto [global options] [command]\n\n";
  out += "VERSION:\n   " + std::string(Version()) + "\n\nCOMMANDS:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : Commands())
    rows.emplace_back(c.name + (c.alias.empty() ? "" : ", " + c.alias), c.usage);
  rows.emplace_back("help, h", std::string(kHelpUsage));
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows)
    out += "   " + r.first + std::string(width - r.first.size() + 2, ' ') + r.second + "\n";

  out += "\nGLOBAL OPTIONS:\n";
  rows.clear();
  for (const auto& o : kOptions) {
    std::string left = "--" + std::string(o.name) + (o.takes_value ? " value" : "");
    if (!o.short_name.empty())
      left += ", -" + std::string(o.short_name) + (o.takes_value ? " value" : "");
    std::string right(o.usage);
    if (!o.shown_default.empty()) right += " (default: \"" + std::string(o.shown_default) + "\")";
    if (!o.env.empty()) right += " [$" + std::string(o.env) + "]";
    rows.emplace_back(left, right);
  }
  width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows)
    out += "   " + r.first + std::string(width - r.first.size() + 2, ' ') + r.second + "\n";
  return out;
}

int RunCli(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return RunCli(args, out, err);
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const ServerRunner& run_server) {
  std::vector<std::string> option_args, rest;
  NormaliseArgs(args, &option_args, &rest);

  Options options;
  bool help = false;
  bool version = false;
  CLI::App parser{"a simple wiki", "velto"};
  parser.set_help_flag();  // help and version are ours, printed below
  parser.add_option("--data", options.data)->envname(Env("data"));
  parser.add_option("--page-cache", options.page_cache)
      ->check(CLI::Range(0, 1 << 20))
      ->envname(Env("page-cache"));
  parser.add_option("--olddata", options.olddata)->envname(Env("olddata"));
  parser.add_option("--store", options.store)
      ->check(CLI::Validator(
          [](const std::string& v) {
            return page::IsStoreUrl(v) ? std::string()
                                       : "'" + v +
                                             "' is not a database address (postgres://..., "
                                             "postgresql://... or key=value)";
          },
          "", "store"))
      ->envname(Env("store"));
  parser.add_option("--store-pool", options.store_pool)
      ->check(CLI::Range(1, 1000))
      ->envname(Env("store-pool"));
  parser.add_option("--host", options.host)->envname(Env("host"));
  parser.add_option("--port", options.port)
      ->check(CLI::Validator(CheckPort, "", "port"))
      ->envname(Env("port"));
  parser.add_option("--cert", options.cert)->envname(Env("cert"));
  parser.add_option("--key", options.key)->envname(Env("key"));
  parser.add_flag("--debug", options.debug)->envname(Env("debug"));
  parser.add_option("--access-log", options.access_log)->envname(Env("access-log"));
  parser.add_option("--metrics", options.metrics)->envname(Env("metrics"));
  parser.add_option("--stop-timeout", options.stop_timeout)
      ->envname(Env("stop-timeout"))
      ->check(CLI::Range(0, 3600));
  parser.add_option("--listing-cache", options.listing_cache_mib)
      ->envname(Env("listing-cache"))
      ->check(CLI::Range(0, 1 << 20));
  parser.add_option("--allowed-hosts", options.allowed_hosts)
      ->check(CLI::Validator(CheckAllowedHosts, "", "hosts"))
      ->envname(Env("allowed-hosts"));
  parser.add_flag("--no-search", options.no_search)->envname(Env("no-search"));
  parser.add_flag("--help", help);
  parser.add_flag("--version", version);
  try {
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(option_args.rbegin(), option_args.rend());
    parser.parse(reversed);
  } catch (const CLI::ParseError& e) {
    err << "Incorrect Usage. " << e.what() << "\n\n" << HelpText();
    err.flush();
    return 1;
  }

  if (help) {
    out << HelpText();
    out.flush();
    return 0;
  }
  if (version) {
    out << "velto version " << Version() << "\n";
    out.flush();
    return 0;
  }
  if (!rest.empty()) {
    if (rest[0] == "help" || rest[0] == "h") {
      if (rest.size() < 2) {
        out << HelpText();
      } else if (const Command* c = FindCommand(rest[1]); c != nullptr) {
        out << CommandHelp(*c);
      } else if (rest[1] == "help" || rest[1] == "h") {
        out << "NAME:\n   velto help - " << kHelpUsage
            << "\n\nUSAGE:\n   velto help [command]\n\nALIASES:\n   h\n";
      } else {
        err << "No help topic for '" << rest[1] << "'\n";
        err.flush();
        return 1;
      }
      out.flush();
      return 0;
    }
    if (const Command* c = FindCommand(rest[0]); c != nullptr) {
      if (c->name == "copy") {
        // The copy command has options of its own, after its name.
        CLI::App copy{"copy", "velto copy"};
        copy.set_help_flag();
        copy.add_option("--from", options.copy_from)->required();
        copy.add_option("--to", options.copy_to)->required();
        copy.add_flag("--force", options.copy_force);
        try {
          std::vector<std::string> reversed(rest.rbegin(), rest.rend() - 1);
          copy.parse(reversed);
        } catch (const CLI::ParseError& e) {
          err << "Incorrect Usage. " << e.what() << "\n\n" << CommandHelp(*c);
          err.flush();
          return 1;
        }
        return c->run(options, {}, out, err);
      }
      if (const std::string* late = OptionAfterCommand(rest); late != nullptr) {
        err << "Incorrect Usage. The option " << *late << " comes after the command " << c->name
            << ": options go before the command\n\n"
            << HelpText();
        err.flush();
        return 1;
      }
      return c->run(options, std::vector<std::string>(rest.begin() + 1, rest.end()), out, err);
    }
  }
  return RunDefault(options, out, err, run_server);
}

int RunDefault(const Options& options, std::ostream& out, std::ostream& err,
               const ServerRunner& run_server) {
  if (!options.debug) log::SetLevel(log::kWarn);
  page::PosixFileSystem files;
  std::unique_ptr<page::Store> store;
  if (!options.store.empty()) {
    auto connected = page::PgStore::Connect(
        options.store, options.store_pool > 0 ? static_cast<std::size_t>(options.store_pool)
                                              : page::PgStore::DefaultPoolSize());
    if (!connected) {
      err << "velto: " << connected.error().message << "\n";
      err.flush();
      return 1;
    }
    // Every row it writes carries what the database's full-text search needs, also with
    // --no-search, so another velto sharing the database can search it.
    search::PgSearch::Attach(**connected);
    store = std::move(*connected);
  } else {
    if (Status made = CreateDataFolder(options.data); !made.ok()) {
      err << made.message() << "\n";
      err.flush();
      return 1;
    }
    auto folder = std::make_unique<page::FileStore>(options.data, files);
    folder->SetPageCache(static_cast<std::size_t>(options.page_cache) << 20);
    (void)folder->RemoveTemporaryFiles();
    folder->SetListingCacheBytes(static_cast<std::size_t>(options.listing_cache_mib) << 20);
    store = std::move(folder);
  }
  ServerSettings settings;
  settings.store = store.get();
  settings.data_folder = dynamic_cast<const page::FileStore*>(store.get());
  settings.database = dynamic_cast<page::PgStore*>(store.get());
  settings.host = options.host;
  settings.port = options.port;
  settings.cert_file = options.cert;
  settings.key_file = options.key;
  settings.tls = !options.cert.empty() && !options.key.empty();
  settings.access_log = options.access_log;
  settings.metrics = options.metrics;
  settings.stop_timeout = options.stop_timeout;
  if (auto hosts = http::ParseAllowedHosts(options.allowed_hosts); hosts.ok()) {
    settings.allowed_hosts = std::move(*hosts);
  }
  settings.search = !options.no_search;
  const std::string banner_host = options.host.empty() ? GetLocalIP() : options.host;
  out << Banner(Version(), banner_host, options.port, settings.tls);
  out.flush();
  return run_server(settings);
}

int RunCopy(const Options& options, std::ostream& out, std::ostream& err) {
  if (!options.debug) log::SetLevel(log::kWarn);
  CopySettings settings{.from = options.copy_from,
                        .to = options.copy_to,
                        .force = options.copy_force,
                        .progress = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1};
  auto copied = CopyPages(settings, err);
  if (!copied) {
    err << "velto: copy stopped: " << copied.error().message << "\n";
    err.flush();
    return 1;
  }
  out << "copied " << *copied << " pages from " << options.copy_from << " to " << options.copy_to
      << "\n";
  out.flush();
  return 0;
}

int RunMigrate(const Options& options, std::ostream& out, std::ostream& err) {
  if (!options.debug) log::SetLevel(log::kWarn);
  if (options.olddata.empty()) {
    out << "You need to specify folder with -olddata";
    out.flush();
    return 1;
  }
  if (Status made = CreateDataFolder(options.data); !made.ok()) {
    err << made.message() << "\n";
    err.flush();
    return 1;
  }
  if (!exists(options.olddata)) {
    out << "Can not find '" << options.olddata << "', does it exist?";
    out.flush();
    return 1;
  }
  page::PosixFileSystem files;
  page::FileStore store(options.data, files);
  const Status migrated = migrate::migrate(options.olddata, files, store, out);
  out.flush();
  if (!migrated.ok()) {
    err << "velto: migration stopped: " << migrated.message() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace velto::app
