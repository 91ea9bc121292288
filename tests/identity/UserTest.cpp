/*
 * Pins the exact JSON text of a User, both on its own through ToJson and as a value inside a
 * larger document through WriteJson.
 */
#include "identity/User.h"

#include <gtest/gtest.h>

namespace velmo::identity {
namespace {

TEST(User, JsonLeavesOutEmptyFieldsInDeclaredOrder) {
  struct Case {
    User user;
    std::string_view want;
  };
  const Case cases[] = {
      {{.UID = "alice"}, R"({"uid":"alice"})"},
      {{}, R"({"uid":""})"},  // the uid is always written
      {{.UID = "u1", .Name = "Alice", .Email = "a@example.com", .Admin = true},
       R"({"uid":"u1","name":"Alice","email":"a@example.com","admin":true})"},
      {{.UID = "u1", .Email = "a@example.com"}, R"({"uid":"u1","email":"a@example.com"})"},
      {{.UID = "u1", .Admin = true}, R"({"uid":"u1","admin":true})"},
      {{.UID = "local", .Name = "\u672C\u5730\u7528\u6237"}, "{\"uid\":\"local\",\"name\":\"\u672C\u5730\u7528\u6237\"}"},
      {{.UID = "a&b", .Name = "<Bob>"}, R"({"uid":"a\u0026b","name":"\u003cBob\u003e"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.user.ToJson(), c.want);
}

TEST(User, WritesIntoASurroundingDocument) {
  JsonWriter w;
  w.BeginObject().Key("Token").String("t").Key("User");
  // WriteJson supplies the whole object as the value of the pending "User" key, and leaves the
  // writer ready for the next key.
  User{.UID = "u", .Name = "n"}.WriteJson(w);
  w.Key("Expires").String("2025-01-31T08:15:30Z").EndObject();
  EXPECT_EQ(w.str(), R"({"Token":"t","User":{"uid":"u","name":"n"},"Expires":"2025-01-31T08:15:30Z"})");
}

}  // namespace
}  // namespace velmo::identity
