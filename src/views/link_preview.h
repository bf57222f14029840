// Requests that look at a page without a person behind them: link-preview robots of chats and
// social networks, search crawlers, a browser's prefetch or prerender, and HEAD requests. The
// page views answer them on a page primed for self-destruction with LinkPreviewReply instead of
// setting the self-destruction off, so that pasting the page's link into a chat does not erase
// it before the person it was meant for opens it.
//
// Thread safety: every function here may be called from any number of threads at once.
#pragma once

#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace velto::views {

// Whether the user agent is one of the robots and crawlers that the isbot list knows (its
// patterns compiled once, as one RE2 expression, matched without case). False for the empty
// text, and for every current browser.
bool IsRobotUserAgent(std::string_view userAgent);

// Whether the request is a HEAD request, a prefetch, prerender or preview (a Sec-Purpose,
// Purpose, X-Purpose or X-Moz header naming one), or comes from a robot (IsRobotUserAgent of its
// User-Agent).
bool IsLinkPreview(const http::Request& request);

// What such a request gets for a primed page: 200, an HTML page with the neutral title "velto"
// and no text, not to be indexed or stored.
http::Response LinkPreviewReply();

}  // namespace velto::views
