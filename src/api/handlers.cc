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
#include "api/search_handler.h"
#include "api/versioned_update.h"
#include "base/log.h"
#include "encrypt/encrypt.h"
#include "page/page.h"
#include "render/listify.h"

namespace velto::api {
namespace {

using page::Change;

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

// Reports a failed change of a page: the caller answers kCouldNotSave.
http::Response SaveFailed(const Status& status) {
  log::Trace("Save failed: {}", status.message());
  return Send(false, kCouldNotSave);
}

// Reports a store that could not be read: the caller answers kCouldNotRead.
http::Response ReadFailed(const Error& error) {
  log::Trace("Read failed: {}", error.message);
  return Send(false, kCouldNotRead);
}

// What a handler does with the record of one page: the change for the store to make, or a
// refusal (the reply) that leaves the page as it is.
struct Outcome {
  Outcome(Change c) : change(c) {}  // NOLINT: implicit, so that `return Change::kSave;` reads
  Outcome(Change c, std::optional<http::Response> r) : change(c), refusal(std::move(r)) {}

  Change change;
  std::optional<http::Response> refusal;
};
Outcome Refuse(std::string message) { return {Change::kLeave, Send(false, std::move(message))}; }

// Changes the page `name` by `fn` (page::Page& -> Outcome) in one read-modify-write of the
// store. Returns the reply of a refusal or of a failed change (kCouldNotSave), or nullopt when
// the change is made.
template <class Fn>
std::optional<http::Response> ChangePage(const Context& ctx, std::string_view name, Fn fn) {
  std::optional<http::Response> refused;
  const Status changed = ctx.store.Modify(name, [&](page::Page& p) {
    Outcome outcome = fn(p);
    refused = std::move(outcome.refusal);
    return outcome.change;
  });
  if (refused) return refused;
  if (!changed.ok()) return SaveFailed(changed);
  return std::nullopt;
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

http::Response handlePageUpdate(const Context& ctx, http::Request& req) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kUpdate);
  if (!bound) return WrongJSON(bound.error());
  // The bound request holds the text now: the body is let go, so that a big text is not held
  // once more through the save.
  std::string().swap(req.body);
  const QueryJSON& q = *bound;
  if (q.NewText.size() > kMaxNewTextBytes) return Send(false, "Too much");
  if (q.Page.empty()) return Send(false, kMustSpecifyPage);
  if (log::Enabled(log::kTrace)) log::Trace("Update: {}", FormatQueryJSON(q, Shape::kUpdate));

  std::optional<UpdatePlan> plan;
  std::string version, saved_text;
  std::optional<http::Response> failed = ChangePage(ctx, q.Page, [&](page::Page& p) -> Outcome {
    if (p.IsLocked) return Refuse("Locked, must unlock first");
    if (p.IsEncrypted) return Refuse("Encrypted, must decrypt first");
    // A merge reads the current text and its result is saved while the store holds the page:
    // no other change comes between.
    Result<UpdatePlan> planned = PlanUpdate(p.Text, q.Base, q.NewText);
    if (!planned) return Refuse(planned.error().message);
    plan = std::move(planned).value();
    p.Meta = q.Meta;
    p.Record(plan->TextToRecord(q.NewText));
    // The page holds the text now: the request's copy goes before the rendering, which is the
    // peak of the save of a big text. Then the rest of Page::Update.
    std::string().swap(bound->NewText);
    p.Render();
    // The flags are set after Update has rendered, so the text renders as a plain page; text
    // and flags then reach the store in one write.
    if (q.IsEncrypted) p.IsEncrypted = true;
    if (q.IsPrimed) p.IsPrimedForSelfDestruct = true;
    version = VersionKey(p.Text);
    if (plan->send_text) saved_text = p.Text.CurrentText;
    return Change::kSave;
  });
  if (failed) return std::move(*failed);
  Reply reply(true, plan->message);
  reply.Set("version", std::move(version));
  if (plan->send_text) reply.Set("text", std::move(saved_text));
  return Send(reply);
}

http::Response handlePageExists(const Context& ctx, http::Request& req) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPage);
  if (!bound) return WrongJSON(bound.error(), /*with_exists=*/true);
  // A reader needs no read-modify-write: the store shows each page before or after a change.
  const Result<page::Page> p = ctx.store.Open(bound->Page);
  if (!p) {
    log::Trace("Read failed: {}", p.error().message);
    Reply reply(false, kCouldNotRead);
    reply.Set("exists", false);
    return Send(reply);
  }
  const bool exists = !p->Text.CurrentText.empty();
  Reply reply(true, bound->Page + (exists ? " found" : " not found"));
  reply.Set("exists", exists);
  reply.Set("version", VersionKey(p->Text));
  // An editor that sees a new version fetches its text, and a primed page erases itself at the
  // next request for it: the editor is told, so that its look does not erase the page.
  if (p->IsPrimedForSelfDestruct) reply.Set("primed", true);
  return Send(reply);
}

http::Response handlePageRelinquish(const Context& ctx, http::Request& req) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPage);
  if (!bound) return WrongJSON(bound.error());
  const QueryJSON& q = *bound;
  if (q.Page.empty()) return Send(false, kMustSpecifyPage);

  Reply reply(true, "Relinquished");
  bool read = false;
  bool erase = false;
  const Status erased = ctx.store.Modify(q.Page, [&](page::Page& p) {
    read = true;
    reply.Set("name", p.Meta.empty() ? q.Page : p.Meta);
    reply.Set("text", p.Text.CurrentText);
    reply.Set("locked", p.IsLocked);
    reply.Set("encrypted", p.IsEncrypted);
    reply.Set("destroyed", p.IsPrimedForSelfDestruct);
    erase = !p.IsLocked && p.IsPrimedForSelfDestruct;
    return erase ? Change::kErase : Change::kLeave;
  });
  if (!read) return ReadFailed(erased.error());
  if (!erased.ok()) {
    log::Trace("Erase failed: {}", erased.message());
    reply.Set("success", false).Set("message", kCouldNotErase);
    return Send(reply);
  }
  if (erase) reply.Set("message", "Relinquished and erased");
  return Send(reply);
}

http::Response handlePrime(const Context& ctx, http::Request& req) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPage);
  if (!bound) return ProblemBindingKeys();
  const QueryJSON& q = *bound;
  log::Trace("Update: {}", FormatQueryJSON(q, Shape::kPage));

  std::optional<http::Response> failed = ChangePage(ctx, q.Page, [](page::Page& p) -> Outcome {
    if (p.IsLocked) return Refuse("Locked");
    if (p.IsEncrypted) return Refuse("Encrypted");
    p.IsPrimedForSelfDestruct = true;
    return Change::kSave;
  });
  if (failed) return std::move(*failed);
  return Send(true, "Primed");
}

http::Response handleLock(const Context& ctx, http::Request& req, GuessBudget* guesses) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPassphrase);
  if (!bound) return ProblemBindingKeys();
  const QueryJSON& q = *bound;
  const std::string key = page::FileName(q.Page);
  bool guessed = false;  // this request has taken its guess from the page's budget

  // What a lock request does to the page as it stands: a refusal, or else the hash that a lock
  // sets (none for an unlock).
  struct Decision {
    std::optional<http::Response> refusal;
    std::string new_hash;
  };
  const auto decide = [&](const page::Page& before) -> Decision {
    if (before.IsEncrypted) return {Refuse("Encrypted").refusal, {}};
    if (encrypt::HoldsNul(q.Passphrase)) return {Refuse(kPassphraseWithNul).refusal, {}};
    if (before.IsLocked) {
      if (!guessed) {
        if (auto refused = SpendGuess(guesses, key)) return {std::move(refused), {}};
        guessed = true;
      }
      if (!encrypt::CheckPasswordHash(q.Passphrase, before.PassphraseToUnlock).ok()) {
        return {Refuse("Can't unlock").refusal, {}};
      }
      return {};
    }
    Result<std::string> hash = encrypt::HashPassword(q.Passphrase, ctx.bcrypt_cost);
    if (!hash) {
      log::Trace("Lock failed: {}", hash.error().message);
      return {Refuse("Could not lock the page").refusal, {}};
    }
    return {std::nullopt, std::move(*hash)};
  };
  // Locks or unlocks `p`; returns the reply's message.
  const auto apply = [](page::Page& p, std::string new_hash) -> std::string {
    if (p.IsLocked) {
      p.IsLocked = false;  // the old hash stays; the next lock replaces it
      return "Unlocked";
    }
    p.IsLocked = true;
    p.PassphraseToUnlock = std::move(new_hash);
    return "Locked";
  };

  // bcrypt takes about a second; holding the page through it would stall every other request
  // for the page (and, queued behind it, the worker pool). So the hash work runs outside the
  // change, on the state read before it, and the result is applied by a Modify only when that
  // state is still the same; otherwise the request starts again. After a few such races the
  // last try decides inside its Modify, holding the page throughout, so a request always ends.
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    std::string message;
    std::optional<http::Response> failed;
    if (attempt < kTries) {
      const Result<page::Page> before = ctx.store.Open(q.Page);
      if (!before) return SaveFailed(before.error());
      Decision decision = decide(*before);
      if (decision.refusal) return std::move(*decision.refusal);
      bool changed_meanwhile = false;
      failed = ChangePage(ctx, q.Page, [&](page::Page& p) -> Outcome {
        if (p.IsEncrypted != before->IsEncrypted || p.IsLocked != before->IsLocked ||
            p.PassphraseToUnlock != before->PassphraseToUnlock) {
          changed_meanwhile = true;
          return Change::kLeave;
        }
        message = apply(p, std::move(decision.new_hash));
        return Change::kSave;
      });
      if (changed_meanwhile) continue;  // decide again on the new state
    } else {
      failed = ChangePage(ctx, q.Page, [&](page::Page& p) -> Outcome {
        Decision decision = decide(p);
        if (decision.refusal) return {Change::kLeave, std::move(decision.refusal)};
        message = apply(p, std::move(decision.new_hash));
        return Change::kSave;
      });
    }
    if (failed) return std::move(*failed);
    if (guessed && guesses != nullptr) guesses->Forgive(key);
    return Send(true, std::move(message));
  }
}

http::Response handleEncrypt(const Context& ctx, http::Request& req, GuessBudget* guesses) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPassphrase);
  if (!bound) return ProblemBindingKeys();
  const QueryJSON& q = *bound;

  std::string message;
  std::optional<http::Response> failed = ChangePage(ctx, q.Page, [&](page::Page& p) -> Outcome {
    if (p.IsLocked) return Refuse("Locked");
    const bool was_encrypted = p.IsEncrypted;
    std::string new_text;
    const bool nul = encrypt::HoldsNul(q.Passphrase);
    if (was_encrypted) {
      const std::string key = page::FileName(q.Page);
      if (auto refused = SpendGuess(guesses, key)) return {Change::kLeave, std::move(refused)};
      Result<std::string> plain = encrypt::DecryptString(p.Text.CurrentText, q.Passphrase);
      if (!plain) return Refuse(nul ? kPassphraseWithNul : "Wrong password");
      if (guesses != nullptr) guesses->Forgive(key);
      new_text = std::move(*plain);
      message = "Decrypted";
    } else {
      if (nul) return Refuse(kPassphraseWithNul);
      Result<std::string> sealed = encrypt::EncryptString(p.Text.CurrentText, q.Passphrase);
      if (!sealed) {
        log::Trace("Encrypt failed: {}", sealed.error().message);
        return Refuse("Could not encrypt the page");
      }
      new_text = std::move(*sealed);
      message = "Encrypted";
    }
    // A new page of the requested name replaces the old record in one write: its history
    // starts with this text, it is unlocked, and its Meta and PassphraseToUnlock are empty. It
    // is built in memory (trim, record, render as an unencrypted page) and saved once with its
    // flags, so the old record is never erased first and no state in between is ever stored.
    // The store replaces the page it read (a good page file needs no copy, which would keep the
    // readable text beside the new one).
    const bool primed = p.IsPrimedForSelfDestruct;
    p = page::FreshPage(q.Page);
    p.Update(new_text);
    p.IsEncrypted = !was_encrypted;
    p.IsPrimedForSelfDestruct = primed;
    return Change::kSave;
  });
  if (failed) return std::move(*failed);
  return Send(true, std::move(message));
}

http::Response deleteListItem(const Context& ctx, http::Request& req) {
  const std::string line_num = req.GetQuery("lineNum").value_or("None");
  const std::string name = req.Query("page");
  Result<std::int64_t> n = ParseItemNumber(line_num);
  if (!n) return Send(false, n.error().message);

  std::optional<http::Response> failed = ChangePage(ctx, name, [&](page::Page& p) -> Outcome {
    if (p.IsEncrypted) return Refuse("Encrypted");
    if (p.IsLocked) return Refuse("Locked");
    if (*n < 1 || static_cast<std::uint64_t>(*n) > render::ListItems(p.Text.CurrentText).size()) {
      return Change::kLeave;
    }
    p.Update(ToggleListItem(p.Text.CurrentText, *n));
    return Change::kSave;
  });
  if (failed) return std::move(*failed);
  return Send(true, "Done.");
}

http::Response handleClearOldListItems(const Context& ctx, http::Request& req) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kPage);
  if (!bound) return ProblemBindingKeys();

  std::optional<http::Response> failed = ChangePage(ctx, bound->Page, [](page::Page& p) -> Outcome {
    if (p.IsEncrypted) return Refuse("Encrypted");
    if (p.IsLocked) return Refuse("Locked");
    p.Update(ClearDoneItems(p.Text.CurrentText));
    return Change::kSave;
  });
  if (failed) return std::move(*failed);
  return Send(true, "Cleared");
}

Status RegisterRoutes(http::Router& router, const Context& ctx) {
  const http::RouteOptions pool{http::RunOn::kWorkerPool};
  // bcrypt keeps a processor busy for about a second: the smaller pool, so that a burst of
  // locking leaves processors to the views and the other endpoints.
  const http::RouteOptions slow{http::RunOn::kSlowPool};
  const auto guesses = std::make_shared<GuessBudget>(ctx.guesses);
  const auto plain = [ctx](http::Response (*handler)(const Context&, http::Request&)) {
    return http::Handler([ctx, handler](http::Request& r) { return handler(ctx, r); });
  };
  const struct {
    const char* method;
    const char* path;
    http::Handler handler;
    http::RouteOptions where;
  } routes[] = {
      {"POST", "/update", plain(handlePageUpdate), pool},
      {"POST", "/relinquish", plain(handlePageRelinquish), pool},
      {"POST", "/exists", plain(handlePageExists), {}},
      {"POST", "/prime", plain(handlePrime), pool},
      {"POST", "/lock",
       [ctx, guesses](http::Request& r) { return handleLock(ctx, r, guesses.get()); }, slow},
      {"POST", "/encrypt",
       [ctx, guesses](http::Request& r) { return handleEncrypt(ctx, r, guesses.get()); }, pool},
      {"DELETE", "/oldlist", plain(handleClearOldListItems), pool},
      {"DELETE", "/listitem", plain(deleteListItem), pool},
      {"POST", "/search", [search = ctx.search](http::Request& r) {
         return handleSearch(r, search);
       }, pool},
  };
  for (const auto& r : routes) {
    if (Status s = router.Add(r.method, r.path, r.handler, r.where); !s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace velto::api
