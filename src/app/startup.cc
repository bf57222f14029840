/*
 * Wraps the system calls and set-up steps needed before serving, and reports failures as values:
 * an empty string, a false, a Status or an exit status. The helpers keep no state between calls
 * and can be used in any order. RunServer comes last, since it copies the settings into an
 * Operations value and stays inside serve until serving ends.
 */
#include "app/startup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "app/serve.h"
#include "assets/assets.h"
#include "base/log.h"
#include "names/names.h"
#include "page/wiki_links.h"

#ifndef VELTO_VERSION
#error "VELTO_VERSION must be defined by the build"
#endif

namespace velto::app {
namespace {

// The IPv4 address held by `sa`, directly or as an IPv4-mapped IPv6 address.
bool AsIPv4(const sockaddr* sa, in_addr* out) {
  if (sa->sa_family == AF_INET) {
    *out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(&out->s_addr, a6.s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view Version() { return VELTO_VERSION; }

void Prepare() {
  assets::BuildAssetTable();
  page::CompileWikiLinkPattern();
  names::Init();
  log::SetLevel(log::kTrace);
}

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    in_addr v4{};
    if (!AsIPv4(it->ifa_addr, &v4)) continue;
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;  // loopback 127.0.0.0/8
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

// stat follows symbolic links, so a link whose target is missing counts as missing too.
bool exists(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Status CreateDataFolder(std::string_view path) {
  auto fail = [&](int err) {
    return Error{"Can not create the data folder '" + std::string(path) +
                 "': " + std::strerror(err)};
  };
  // Without this check the loop below would run zero times and report success.
  if (path.empty()) return fail(ENOENT);
  std::string p(path);
  // Every prefix that ends before a slash, then the whole path, as mkdir -p does.
  for (std::size_t at = 1; at <= p.size(); ++at) {
    if (at != p.size() && p[at] != '/') continue;
    // Skips the root, doubled slashes and a trailing slash: "/a//b/" makes just "/a" and "/a//b".
    if (p[at - 1] == '/') continue;
    std::string prefix = p.substr(0, at);
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    // Saved at once because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means that something other than a folder holds the name, so the message says
    // "Not a directory" instead of "File exists".
    return fail(err == EEXIST ? ENOTDIR : err);
  }
  return Status::Ok();
}

std::string Banner(std::string_view version, std::string_view host, std::string_view port,
                   bool tls) {
  std::string out = "\nRunning velto server (version ";
  out += version;
  out += tls ? ") at https://" : ") at http://";
  out += host;
  out += ':';
  out += port;
  out += "\n\n";
  return out;
}

int RunServer(const ServerSettings& settings) {
  Operations ops;
  ops.accessLog = settings.access_log;
  ops.metrics = settings.metrics;
  ops.stopTimeout = std::chrono::seconds(settings.stop_timeout);
  ops.version = std::string(Version());
  ops.allowedHosts = settings.allowed_hosts;
  ops.dataFolder = settings.data_folder;
  ops.search = settings.search;
  ops.database = settings.database;
  return serve(settings.host, settings.port, settings.cert_file, settings.key_file, settings.tls,
               *settings.store, ops);
}

}  // namespace velto::app
