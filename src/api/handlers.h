// The page API: the JSON endpoints the editor calls to change pages.
//
//   POST   /update      handlePageUpdate        store a page's text as its next version
//   POST   /relinquish  handlePageRelinquish    hand a page's text back, erase it if primed
//   POST   /exists      handlePageExists        tell whether a page has any text
//   POST   /prime       handlePrime             prime a page for self-destruction
//   POST   /lock        handleLock              lock or unlock a page with a passphrase
//   POST   /encrypt     handleEncrypt           encrypt or decrypt a page's text
//   DELETE /oldlist     handleClearOldListItems remove the done items of a page's list
//   DELETE /listitem    deleteListItem          toggle one list item (query lineNum, page)
//
// /update may name the version its text started from (`base`): it then merges into a page
// changed meanwhile, inside the same read-modify-write (api/versioned_update.h). Its replies
// and those of /exists with `success` true carry the page's `version`; /exists adds `primed`
// true for a page primed for self-destruction (any request for its text would erase it).
//
// Every handled outcome is answered with status 200 and one compact JSON object (api/reply.h)
// with `success` and `message`. Only a body that does not bind (api/query_json.h) gets 400:
// /update, /relinquish and /exists then answer {"message":"Wrong JSON",...}, the others the
// plain text "Problem binding keys".
//
// Each handler that changes a page does so in one read-modify-write of the page store
// (page::Store::Modify), so concurrent changes to one page are applied one after the other and
// none is lost. A page that could not be written or removed is reported as `success` false
// with "Could not save the page" or "Could not erase the page"; the page then holds the record
// as it was before (saves are atomic). A store that cannot be read at all gives "Could not save
// the page" to the endpoints that change pages and "Could not read the page" to /exists and
// /relinquish (the file store is always readable). A refused request changes nothing in the
// store. A passphrase is never logged, stored in the clear or sent back.
//
// Passphrases (/lock and /encrypt): one that holds a NUL byte is refused with
// kPassphraseWithNul, changing nothing (bcrypt would read it only up to the NUL), right after
// the refusals that do not look at the passphrase ("Encrypted" of /lock, "Locked" of
// /encrypt); except that it may decrypt a page sealed with it before this rule (SHA-256 reads
// every byte, so such a page opens rather than being stranded; a failed try counts as a guess). Any length is accepted; a lock reads the
// first 72 bytes. Every check of a passphrase against a locked or encrypted page takes a guess
// from that page's GuessBudget (api/guess_budget.h) first; with none left the request is
// answered TooManyGuesses(wait) and nothing is checked or changed; a right passphrase gives the
// page its whole budget back.
//
// Handlers are thread-safe; they share only the page store and the guess budgets.
#pragma once

#include <chrono>
#include <string>

#include "api/guess_budget.h"
#include "base/result.h"
#include "encrypt/passphrase.h"
#include "http/handler.h"
#include "page/store.h"
#include "http/router.h"
#include "search/search.h"

namespace velto::api {

// The size bound on `new_text` of /update, in bytes; exactly this many is allowed.
inline constexpr std::size_t kMaxNewTextBytes = 100'000'000;

// Replies of failed store operations.
inline constexpr const char* kCouldNotSave = "Could not save the page";
inline constexpr const char* kCouldNotErase = "Could not erase the page";
inline constexpr const char* kCouldNotRead = "Could not read the page";

// The refusal of a passphrase that holds a NUL byte (/lock, /encrypt).
inline constexpr const char* kPassphraseWithNul = "Passphrase must not contain a NUL byte";

// The refusal of a passphrase check when the page's budget of guesses is spent, `wait` being the
// time until the next guess: "Too many wrong passphrases, try again in N seconds" (N rounded
// up, at least 1; "1 second").
std::string TooManyGuesses(std::chrono::steady_clock::duration wait);

// What the handlers work with.
struct Context {
  // The page store; it outlives the routes.
  page::Store& store;
  // bcrypt cost of new locks (tests lower it; production keeps the default). A stored hash is
  // checked at its own cost.
  int bcrypt_cost = encrypt::kBcryptCost;
  // The policy of the budget of passphrase guesses per page, which RegisterRoutes gives to
  // /lock and /encrypt together.
  GuessPolicy guesses = {};
  // What POST /search asks (search_handler.h); nullptr: search is off. Outlives the routes.
  search::Search* search = nullptr;
};

http::Response handlePageUpdate(const Context& ctx, http::Request& req);
http::Response handlePageExists(const Context& ctx, http::Request& req);
http::Response handlePageRelinquish(const Context& ctx, http::Request& req);
http::Response handlePrime(const Context& ctx, http::Request& req);
// `guesses` holds the pages' budgets of passphrase guesses (RegisterRoutes gives one to both
// routes); nullptr checks without a budget.
http::Response handleLock(const Context& ctx, http::Request& req, GuessBudget* guesses = nullptr);
http::Response handleEncrypt(const Context& ctx, http::Request& req,
                             GuessBudget* guesses = nullptr);
http::Response deleteListItem(const Context& ctx, http::Request& req);
http::Response handleClearOldListItems(const Context& ctx, http::Request& req);

// Registers the eight routes above in this order: POST /update, /relinquish, /exists, /prime,
// /lock, /encrypt, DELETE /oldlist, /listitem, each calling its handler with a copy of `ctx`
// (/lock and /encrypt with one GuessBudget of ctx.guesses).
// All but /exists run on the server's worker pool (bcrypt, diffs and fsync are slow); /exists
// only reads a page, like a page view. Returns the router's error when a route cannot be
// registered (a route already taken). Not thread-safe: call while building the router, before
// the server starts.
Status RegisterRoutes(http::Router& router, const Context& ctx);

}  // namespace velto::api
