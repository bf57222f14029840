#include "api/reply.h"

#include <gtest/gtest.h>

namespace velto::api {
namespace {

TEST(Reply, KeysInByteOrderCompact) {
  Reply r(true, "Relinquished");
  r.Set("name", "shopping").Set("text", "buy milk").Set("locked", false);
  r.Set("encrypted", false).Set("destroyed", false);
  EXPECT_EQ(r.Body(),
            R"({"destroyed":false,"encrypted":false,"locked":false,"message":"Relinquished",)"
            R"("name":"shopping","success":true,"text":"buy milk"})");
  // Upper-case letters sort before lower case in byte order; a later Set replaces.
  Reply s(false, "x");
  s.Set("Z", true).Set("message", "y");
  EXPECT_EQ(s.Body(), R"({"Z":true,"message":"y","success":false})");
}

}  // namespace
}  // namespace velto::api
