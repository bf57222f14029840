#include "api/handlers.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/list_edit.h"
#include "api/query_json.h"
#include "api/reply.h"
#include "base/log.h"
#include "encrypt/encrypt.h"
#include "hystra/hystra.h"
#include "page/page.h"
#include "render/listify.h"

namespace velto::api {
namespace {

constexpr const char* kMustSpecifyPage = "Must specify `page`";

http::Response Send(const Reply& reply) { return http::Response::Json(200, reply.Body()); }
http::Response Send(bool success, std::string message) {
  return Send(Reply(success, std::move(message)));
}

// The 400 reply of /update, /relinquish and /exists (the latter adds `exists`).
http::Response WrongJSON(const Error& error, bool with_exists = false) {
  log::Trace("{}", error.message);
  Reply reply(false, "Wrong JSON");
  if (with_exists) reply.Set("exists", false);
  return http::Response::Json(400, reply.Body());
}

// The 400 reply of /prime, /lock, /encrypt and /oldlist; nothing is logged.
http::Response ProblemBindingKeys() { return http::Response::Text(400, "Problem binding keys"); }

// Reports a failed Save: the caller answers kCouldNotSave.
http::Response SaveFailed(const Status& status) {
  log::Trace("Save failed: {}", status.message());
  return Send(false, kCouldNotSave);
}

// Takes a guess from the budget of page `key` before its passphrase is checked: the refusal to
// send when none is left, else nullopt.
std::optional<http::Response> SpendGuess(GuessBudget* guesses, const std::string& key) {
  if (guesses == nullptr) return std::nullopt;
  if (auto wait = guesses->Take(key)) return Send(false, TooManyGuesses(*wait));
  return std::nullopt;
}

}  // namespace

std::string TooManyGuesses(std::chrono::steady_clock::duration wait) {
  const auto seconds =
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  return "Too many wrong passphrases, try again in " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

http::Response handlePageUpdate(http::Request& req) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kUpdate);
  if (!bound) return WrongJSON(bound.error());
  const QueryJSON& q = *bound;
  if (q.NewText.size() > kMaxNewTextBytes) return Send(false, "Too much");
  if (q.Page.empty()) return Send(false, kMustSpecifyPage);
  if (log::Enabled(log::kTrace)) log::Trace("Update: {}", FormatQueryJSON(q, Shape::kUpdate));

  auto guard = page::LockPage(q.Page);
  page::Page p = page::Open(q.Page);
  if (p.IsLocked) return Send(false, "Locked, must unlock first");
  if (p.IsEncrypted) return Send(false, "Encrypted, must decrypt first");
  p.Meta = q.Meta;
  p.Update(q.NewText);
  // The flags are set after Update has rendered, so the text renders as a plain page; text and
  // flags then go to the file in one write.
  if (q.IsEncrypted) p.IsEncrypted = true;
  if (q.IsPrimed) p.IsPrimedForSelfDestruct = true;
  if (Status saved = p.Save(); !saved.ok()) return SaveFailed(saved);
  return Send(true, "Saved");
}

http::Response handlePageExists(http::Request& req) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPage);
  if (!bound) return WrongJSON(bound.error(), /*with_exists=*/true);
  // A reader needs no page lock: saves replace the file atomically.
  const page::Page p = page::Open(bound->Page);
  const bool exists = !p.Text.CurrentText.empty();
  Reply reply(true, bound->Page + (exists ? " found" : " not found"));
  reply.Set("exists", exists);
  return Send(reply);
}

http::Response handlePageRelinquish(http::Request& req) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPage);
  if (!bound) return WrongJSON(bound.error());
  const QueryJSON& q = *bound;
  if (q.Page.empty()) return Send(false, kMustSpecifyPage);

  auto guard = page::LockPage(q.Page);
  page::Page p = page::Open(q.Page);
  Reply reply(true, "Relinquished");
  reply.Set("name", p.Meta.empty() ? q.Page : p.Meta);
  reply.Set("text", p.Text.CurrentText);
  reply.Set("locked", p.IsLocked);
  reply.Set("encrypted", p.IsEncrypted);
  reply.Set("destroyed", p.IsPrimedForSelfDestruct);
  if (!p.IsLocked && p.IsPrimedForSelfDestruct) {
    if (Status erased = p.Erase(); !erased.ok()) {
      log::Trace("Erase failed: {}", erased.message());
      reply.Set("success", false).Set("message", kCouldNotErase);
      return Send(reply);
    }
    reply.Set("message", "Relinquished and erased");
  }
  return Send(reply);
}

http::Response handlePrime(http::Request& req) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPage);
  if (!bound) return ProblemBindingKeys();
  const QueryJSON& q = *bound;
  log::Trace("Update: {}", FormatQueryJSON(q, Shape::kPage));

  auto guard = page::LockPage(q.Page);
  page::Page p = page::Open(q.Page);
  if (p.IsLocked) return Send(false, "Locked");
  if (p.IsEncrypted) return Send(false, "Encrypted");
  p.IsPrimedForSelfDestruct = true;
  if (Status saved = p.Save(); !saved.ok()) return SaveFailed(saved);
  return Send(true, "Primed");
}

http::Response handleLock(http::Request& req, int bcrypt_cost, GuessBudget* guesses) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPassphrase);
  if (!bound) return ProblemBindingKeys();
  const QueryJSON& q = *bound;
  const std::string key = page::FileName(q.Page);
  bool guessed = false;  // this request has taken its guess from the page's budget

  // bcrypt takes about a second; holding the page's lock through it would stall every other
  // request for the page (and, queued behind it, the worker pool). So the hash work runs
  // without the lock, on the state read before it, and the result is applied under the lock
  // only when that state is still the same; otherwise the request starts again. After a few
  // such races the last try holds the lock throughout, so a request always ends.
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    const bool hold_throughout = attempt == kTries;
    std::optional<page::PageLock> guard;
    guard.emplace(page::LockPage(q.Page));
    const page::Page before = page::Open(q.Page);
    if (before.IsEncrypted) return Send(false, "Encrypted");
    if (encrypt::HoldsNul(q.Passphrase)) return Send(false, kPassphraseWithNul);
    if (!hold_throughout) guard.reset();

    std::string new_hash;
    if (before.IsLocked) {
      if (!guessed) {
        if (auto refused = SpendGuess(guesses, key)) return *refused;
        guessed = true;
      }
      if (!encrypt::CheckPasswordHash(q.Passphrase, before.PassphraseToUnlock).ok()) {
        return Send(false, "Can't unlock");
      }
    } else {
      Result<std::string> hash = encrypt::HashPassword(q.Passphrase, bcrypt_cost);
      if (!hash) {
        log::Trace("Lock failed: {}", hash.error().message);
        return Send(false, "Could not lock the page");
      }
      new_hash = std::move(*hash);
    }

    if (!guard) guard.emplace(page::LockPage(q.Page));
    page::Page p = hold_throughout ? before : page::Open(q.Page);
    if (p.IsEncrypted != before.IsEncrypted || p.IsLocked != before.IsLocked ||
        p.PassphraseToUnlock != before.PassphraseToUnlock) {
      continue;  // changed while hashing: decide again on the new state
    }
    std::string message;
    if (p.IsLocked) {
      p.IsLocked = false;  // the old hash stays; the next lock replaces it
      message = "Unlocked";
    } else {
      p.IsLocked = true;
      p.PassphraseToUnlock = std::move(new_hash);
      message = "Locked";
    }
    if (Status saved = p.Save(); !saved.ok()) return SaveFailed(saved);
    if (guessed && guesses != nullptr) guesses->Forgive(key);
    return Send(true, std::move(message));
  }
}

http::Response handleEncrypt(http::Request& req, GuessBudget* guesses) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPassphrase);
  if (!bound) return ProblemBindingKeys();
  const QueryJSON& q = *bound;

  auto guard = page::LockPage(q.Page);
  page::Page p = page::Open(q.Page);
  if (p.IsLocked) return Send(false, "Locked");

  const bool was_encrypted = p.IsEncrypted;
  std::string new_text;
  std::string message;
  const bool nul = encrypt::HoldsNul(q.Passphrase);
  if (was_encrypted) {
    const std::string key = page::FileName(q.Page);
    if (auto refused = SpendGuess(guesses, key)) return *refused;
    Result<std::string> plain = encrypt::DecryptString(p.Text.CurrentText, q.Passphrase);
    if (!plain) return Send(false, nul ? kPassphraseWithNul : "Wrong password");
    if (guesses != nullptr) guesses->Forgive(key);
    new_text = std::move(*plain);
    message = "Decrypted";
  } else {
    if (nul) return Send(false, kPassphraseWithNul);
    Result<std::string> sealed = encrypt::EncryptString(p.Text.CurrentText, q.Passphrase);
    if (!sealed) {
      log::Trace("Encrypt failed: {}", sealed.error().message);
      return Send(false, "Could not encrypt the page");
    }
    new_text = std::move(*sealed);
    message = "Encrypted";
  }

  // The record becomes a new page of the requested name, replacing the old one in one write:
  // its history starts with this text, it is unlocked, and its Meta and PassphraseToUnlock are
  // empty. It is built in memory (trim, record, render as an unencrypted page) and saved once
  // with its flags, so the old file is never erased first and no state in between ever reaches
  // the disk. It is still the record read from the file it replaces (a good page file): no copy
  // of that file, which would keep the readable text, is left beside the new one.
  p.Name = q.Page;
  p.Text = hystra::NewHystra("");
  p.Meta.clear();
  p.IsLocked = false;
  p.PassphraseToUnlock.clear();
  p.IsEncrypted = false;
  p.Update(new_text);
  p.IsEncrypted = !was_encrypted;
  if (Status saved = p.Save(); !saved.ok()) return SaveFailed(saved);
  return Send(true, std::move(message));
}

http::Response deleteListItem(http::Request& req) {
  const std::string line_num = req.GetQuery("lineNum").value_or("None");
  const std::string name = req.Query("page");
  Result<std::int64_t> n = ParseItemNumber(line_num);
  if (!n) return Send(false, n.error().message);

  auto guard = page::LockPage(name);
  page::Page p = page::Open(name);
  if (p.IsEncrypted) return Send(false, "Encrypted");
  if (p.IsLocked) return Send(false, "Locked");
  if (*n >= 1 && static_cast<std::uint64_t>(*n) <= render::ListItems(p.Text.CurrentText).size()) {
    p.Update(ToggleListItem(p.Text.CurrentText, *n));
    if (Status saved = p.Save(); !saved.ok()) return SaveFailed(saved);
  }
  return Send(true, "Done.");
}

http::Response handleClearOldListItems(http::Request& req) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPage);
  if (!bound) return ProblemBindingKeys();

  auto guard = page::LockPage(bound->Page);
  page::Page p = page::Open(bound->Page);
  if (p.IsEncrypted) return Send(false, "Encrypted");
  if (p.IsLocked) return Send(false, "Locked");
  p.Update(ClearDoneItems(p.Text.CurrentText));
  if (Status saved = p.Save(); !saved.ok()) return SaveFailed(saved);
  return Send(true, "Cleared");
}

Status RegisterRoutes(server::Router& router, const Options& options) {
  const server::RouteOptions pool{server::RunOn::kWorkerPool};
  // bcrypt keeps a processor busy for about a second: the smaller pool, so that a burst of
  // locking leaves processors to the views and the other endpoints.
  const server::RouteOptions slow{server::RunOn::kSlowPool};
  const int cost = options.bcrypt_cost;
  const auto guesses = std::make_shared<GuessBudget>(options.guesses);
  const struct {
    const char* method;
    const char* path;
    http::Handler handler;
    server::RouteOptions where;
  } routes[] = {
      {"POST", "/update", handlePageUpdate, pool},
      {"POST", "/relinquish", handlePageRelinquish, pool},
      {"POST", "/exists", handlePageExists, {}},
      {"POST", "/prime", handlePrime, pool},
      {"POST", "/lock",
       [cost, guesses](http::Request& r) { return handleLock(r, cost, guesses.get()); }, slow},
      {"POST", "/encrypt", [guesses](http::Request& r) { return handleEncrypt(r, guesses.get()); },
       pool},
      {"DELETE", "/oldlist", handleClearOldListItems, pool},
      {"DELETE", "/listitem", deleteListItem, pool},
  };
  for (const auto& r : routes) {
    if (Status s = router.Add(r.method, r.path, r.handler, r.where); !s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace velto::api
