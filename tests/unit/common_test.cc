// Unit tests of the shared json-c helpers: reading a member and adding an owned one.
#include <gtest/gtest.h>

#include <optional>

#include "common/json.h"

namespace {

json_ptr parse(const char* text) { return json_ptr(json_tokener_parse(text)); }

TEST(JsonMember, NullAndWrongTypesReadAsMissing) {
  constexpr std::nullopt_t any = std::nullopt;  // the form without a type
  struct {
    const char* what;
    const char* doc;
    std::optional<json_type> type;
    const char* want;  // plain JSON of the member, or null for none
  } cases[] = {
      {"present", R"({"k":[1]})", any, "[1]"},
      {"missing", R"({"j":1})", any, nullptr},
      {"JSON null is missing", R"({"k":null})", any, nullptr},
      {"not an object", R"([{"k":1}])", any, nullptr},
      {"of the type asked for", R"({"k":"s"})", json_type_string, R"("s")"},
      {"of another type", R"({"k":"s"})", json_type_object, nullptr},
      {"JSON null is no object either", R"({"k":null})", json_type_object, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    json_ptr doc = parse(tc.doc);
    ASSERT_NE(doc, nullptr);
    json_object* got =
        tc.type ? json_member(doc.get(), "k", *tc.type) : json_member(doc.get(), "k");
    if (tc.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(json_object_to_json_string_ext(got, JSON_C_TO_STRING_PLAIN), tc.want);
    }
  }
  EXPECT_EQ(json_member(nullptr, "k"), nullptr);
}

TEST(JsonAdd, TakesTheValueOrLeavesTheMemberOut) {
  json_ptr o(json_object_new_object());
  ASSERT_NE(o, nullptr);
  json_ptr value(json_object_new_int(7));
  json_object* added = value.get();
  EXPECT_TRUE(json_add(o.get(), "n", std::move(value)));
  EXPECT_EQ(json_member(o.get(), "n"), added);  // the object holds the one reference now
  // A null value is a failed allocation: no member, not a JSON null one.
  EXPECT_FALSE(json_add(o.get(), "k", nullptr));
  EXPECT_FALSE(json_object_object_get_ex(o.get(), "k", nullptr));
  EXPECT_STREQ(json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN), R"({"n":7})");
}

}  // namespace
