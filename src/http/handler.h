// The shape of a request handler: a function from a request to a response.
//
// A handler never touches a socket. The server builds the Request (method, target, decoded
// path, route parameters, headers, body, client address, session handle), calls the handler,
// and writes the Response it returns. Tests build a Request themselves (Request::FromTarget)
// and call the handler directly.
//
// An exception that escapes a handler is a fault: the server's recovery layer reports it on
// standard error, answers 500 with an empty body and goes on serving. Handlers report every
// expected failure in the response they return instead.
//
// Handlers run concurrently on several threads (network threads, or the worker pool for
// routes registered with RunOn::kWorkerPool, see http/router.h); a handler must only share
// state that is safe for concurrent use.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace velto::http {

using Handler = std::function<Response(Request&)>;

}  // namespace velto::http
