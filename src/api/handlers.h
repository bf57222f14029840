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
// Every handled outcome is answered with status 200 and one compact JSON object (api/reply.h)
// with `success` and `message`. Only a body that does not bind (api/query_json.h) gets 400:
// /update, /relinquish and /exists then answer {"message":"Wrong JSON",...}, the others the
// plain text "Problem binding keys".
//
// Each handler that changes a page holds that page's lock (page::LockPage) from Open to its
// last Save or Erase, so concurrent changes to one page are applied one after the other and
// none is lost. A page file that could not be written or removed is reported as
// `success` false with "Could not save the page" or "Could not erase the page"; the page file
// then holds the record as it was before (saves are atomic). A refused request changes nothing
// on disk. A passphrase is never logged, stored in the clear or sent back.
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
// Handlers are thread-safe; they share only the page files (and their locks).
#pragma once

#include <chrono>
#include <string>

#include "api/guess_budget.h"
#include "base/result.h"
#include "encrypt/passphrase.h"
#include "http/handler.h"
#include "server/router.h"

namespace velto::api {

// The size bound on `new_text` of /update, in bytes; exactly this many is allowed.
inline constexpr std::size_t kMaxNewTextBytes = 100'000'000;

// Replies of failed file operations.
inline constexpr const char* kCouldNotSave = "Could not save the page";
inline constexpr const char* kCouldNotErase = "Could not erase the page";

// The refusal of a passphrase that holds a NUL byte (/lock, /encrypt).
inline constexpr const char* kPassphraseWithNul = "Passphrase must not contain a NUL byte";

// The refusal of a passphrase check when the page's budget of guesses is spent, `wait` being the
// time until the next guess: "Too many wrong passphrases, try again in N seconds" (N rounded
// up, at least 1; "1 second").
std::string TooManyGuesses(std::chrono::steady_clock::duration wait);

http::Response handlePageUpdate(http::Request& req);
http::Response handlePageExists(http::Request& req);
http::Response handlePageRelinquish(http::Request& req);
http::Response handlePrime(http::Request& req);
// `bcrypt_cost` is the cost of a new lock's hash; a stored hash is checked at its own cost.
// `guesses` holds the pages' budgets of passphrase guesses (RegisterRoutes gives one to both
// routes); nullptr checks without a budget.
http::Response handleLock(http::Request& req, int bcrypt_cost = encrypt::kBcryptCost,
                          GuessBudget* guesses = nullptr);
http::Response handleEncrypt(http::Request& req, GuessBudget* guesses = nullptr);
http::Response deleteListItem(http::Request& req);
http::Response handleClearOldListItems(http::Request& req);

struct Options {
  // bcrypt cost of new locks (tests lower it; production keeps the default).
  int bcrypt_cost = encrypt::kBcryptCost;
  // The budget of passphrase guesses per page, shared by /lock and /encrypt.
  GuessPolicy guesses = {};
};

// Registers the eight routes above in this order: POST /update, /relinquish, /exists, /prime,
// /lock, /encrypt, DELETE /oldlist, /listitem. All but /exists run on the server's worker pool
// (bcrypt, diffs and fsync are slow); /exists only reads a file, like a page view. Returns the
// router's error when a route cannot be registered (a route already taken). Not thread-safe:
// call while building the router, before the server starts.
Status RegisterRoutes(server::Router& router, const Options& options = {});

}  // namespace velto::api
