// Fuzz target: binding of request bodies of every shape, and writing the bound strings back
// as reply JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/query_json.h"
#include "api/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (auto shape :
       {velto::api::Shape::kUpdate, velto::api::Shape::kPage, velto::api::Shape::kPassphrase}) {
    velto::Result<velto::api::QueryJSON> q = velto::api::BindQueryJSON(body, shape);
    if (!q.ok()) continue;
    velto::api::Reply r(true, q->Page);
    r.Set("text", q->NewText);
    (void)r.Body();
    (void)velto::api::FormatQueryJSON(*q, shape);
  }
  return 0;
}
