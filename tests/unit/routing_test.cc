// Unit tests of request routing: the provider table, request interpretation, the provider
// request bodies and the client replies, through the pure functions of routing.h.
#include "routing/routing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "routing/family.h"

namespace {

// Records a failure for input that does not parse and returns the pointer unchanged, null
// included.
json_ptr parse(const char* text) {
  json_ptr v(json_tokener_parse(text));
  EXPECT_NE(v, nullptr) << "test input does not parse: " << text;
  return v;
}

// "<null>" marks a null buffer, so it stays distinct from an empty string in comparisons.
std::string text_of(const c_buf& b) { return b ? std::string(b.get()) : std::string("<null>"); }

// Compact json-c serialisation, the form every expected body below is written in. In this form
// json-c escapes "/" as "\/".
std::string plain(json_object* v) { return text_of(serialize_json(v, JSON_C_TO_STRING_PLAIN)); }

// On an unknown name the failure is recorded and the all-null end row is returned, so the caller
// gets a reference instead of dereferencing null.
const provider_entry& row(const char* name) {
  const provider_entry* p = find_provider(name);
  EXPECT_NE(p, nullptr) << name;
  return p ? *p : provider_table[provider_count];
}

TEST(RoutingTable, FindProviderComparesWholeNamesExactly) {
  // The cases pin an exact, case-sensitive comparison over the whole length. The 7-byte view
  // "zarnu\0x" must not match "zarnu" by stopping at the NUL, and an empty name must not fall back
  // to any row.
  struct {
    std::string_view name;
    // An index into provider_table, so each case also pins where its row sits.
    int row;  // -1: not found
  } cases[] = {
      {"zarnu", 0},
      {"anthropic", 4},
      {"x", 10},
      {"mlx", 12},
      {"Anthropic", -1},  // case-sensitive
      {"ANTHROPIC", -1},
      {"", -1},     // no fallback to the own service
      {"xai", -1},  // no prefix matching
      {"x ", -1},   // no trimming
      {" x", -1},
      {"ml", -1},             // no partial matching
      {{"zarnu\0x", 7}, -1},  // the whole text, past an embedded NUL
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.name));
    const provider_entry* p = find_provider(tc.name);
    if (tc.row < 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      EXPECT_EQ(p, &provider_table[tc.row]);
    }
  }
}

TEST(RoutingTable, RowsHoldTheProviderEndpointsInSearchOrder) {
  using enum provider_family;
  struct {
    const char* name;
    const char* chat;
    const char* models;
    const char* model;
    provider_family family;
  } rows[] = {
      {"zarnu", "https://api.zarnu.ai/api/chat", nullptr, "zai-glm-4.6", own},
      {"cerebras", "https://api.cerebras.ai/v1/chat/completions",
       "https://api.cerebras.ai/v1/models", "zai-glm-4.6", openai},
      {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
       "https://generativelanguage.googleapis.com/v1beta/openai/models", "gemini-3-pro-preview",
       openai},
      {"groq", "https://api.groq.com/openai/v1/chat/completions",
       "https://api.groq.com/openai/v1/models", "moonshotai/kimi-k2-instruct", openai},
      {"anthropic", "https://api.anthropic.com/v1/messages", "https://api.anthropic.com/v1/models",
       "claude-opus-4-5-20251101", anthropic},
      {"mistral", "https://api.mistral.ai/v1/chat/completions", "https://api.mistral.ai/v1/models",
       "mistral-large-latest", openai},
      {"openai", "https://api.openai.com/v1/chat/completions", "https://api.openai.com/v1/models",
       "gpt-5.2", openai},
      {"openrouter", "https://openrouter.ai/api/v1/chat/completions",
       "https://openrouter.ai/api/v1/models", "deepseek/deepseek-r1-0528:free", openai},
      {"perplexity", "https://api.perplexity.ai/chat/completions",
       "https://api.perplexity.ai/models", "sonar-pro", openai},
      {"together", "https://api.together.xyz/v1/chat/completions",
       "https://api.together.xyz/v1/models", "meta-llama/Llama-3.3-70B-Instruct-Turbo", openai},
      {"x", "https://api.x.ai/v1/chat/completions", "https://api.x.ai/v1/models",
       "grok-4-1-fast-non-reasoning", openai},
      {"ollama", "http://localhost:11434/v1/chat/completions", "http://localhost:11434/api/tags",
       "llama3", ollama},
      {"mlx", "http://localhost:8080/v1/chat/completions", "http://localhost:8080/v1/models",
       "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", openai},
  };
  // Fails the build if a row is added to or removed from the table without updating this list.
  static_assert(std::size(rows) == provider_count);
  // True when both are null, as for the zarnu row, which has no models endpoint, or when both
  // strings match.
  auto same = [](const char* a, const char* b) {
    return a == b || (a && b && std::strcmp(a, b) == 0);
  };
  for (std::size_t i = 0; i < provider_count; ++i) {
    SCOPED_TRACE(rows[i].name);
    const provider_entry& p = provider_table[i];
    EXPECT_STREQ(p.name, rows[i].name);
    EXPECT_STREQ(p.chat_url, rows[i].chat);
    EXPECT_TRUE(same(p.models_url, rows[i].models)) << (p.models_url ? p.models_url : "null");
    EXPECT_STREQ(p.default_model, rows[i].model);
    EXPECT_EQ(p.family, rows[i].family);
  }
  // The row after the last is an all-null end marker. row() falls back to it for unknown names.
  const provider_entry& end = provider_table[provider_count];
  EXPECT_EQ(end.name, nullptr);
  EXPECT_EQ(end.chat_url, nullptr);
  EXPECT_EQ(end.models_url, nullptr);
  EXPECT_EQ(end.default_model, nullptr);
  EXPECT_STREQ(own_command_url, "https://api.zarnu.ai/api/command");
}

// The list answered for a row without a models endpoint, checked to the byte.
TEST(RoutingTable, HardcodedModelListIsTheTwentySixByteObject) {
  json_ptr list = hardcoded_model_list();
  ASSERT_NE(list, nullptr);
  const std::string text = plain(list.get());
  EXPECT_EQ(text, R"({"models":["zai-glm-4.6"]})");
  // The length of 26 pins the compact form: no spaces after the colon or around the array.
  EXPECT_EQ(text.size(), 26u);
}

TEST(RoutingFamily, EveryRowsFamilyHasEveryEntry) {
  // A table left incomplete would be a null call at the first request of its family.
  for (std::size_t i = 0; i < provider_count; ++i) {
    const provider_entry& row = provider_table[i];
    SCOPED_TRACE(row.name);
    // ops_of maps the row's family to its table of operations. Each pointer checked below must be
    // set.
    const family_ops& ops = ops_of(row.family);
    EXPECT_NE(ops.auth_headers, nullptr);
    EXPECT_NE(ops.framed_chat_body, nullptr);
    EXPECT_NE(ops.answer_member, nullptr);
    EXPECT_NE(ops.model_list_member, nullptr);
    EXPECT_NE(ops.model_name_member, nullptr);
    EXPECT_NE(ops.tokens_in_member, nullptr);
    EXPECT_NE(ops.tokens_out_member, nullptr);
    // A row without a models endpoint answers a model list from its family's built-in one.
    if (row.models_url == nullptr) {
      EXPECT_NE(ops.builtin_models, nullptr);
    }
    // A family whose own API is served lists what it serves, for the routes and their 404.
    if (ops.api_chat_suffix != nullptr) {
      EXPECT_FALSE(ops.api_endpoints.empty());
      EXPECT_NE(ops.api_served, nullptr);
    }
  }
}

// The request as interpretation sees it: parse, route, body, URL.
struct plan {
  parse_status status = parse_status::syntax_error;
  std::string provider = "<none>";  // the row's name, or <none>
  bool own = false, command = false, list = false;
  std::string key;
  std::string url = "<none>";  // <none>: no transfer (built-in list or dropped)
  std::string body = "<null>";
};

// Runs parse, route, URL and body in that order. It returns early on a failed parse or an unknown
// provider, the two points where a request is dropped.
plan plan_for(std::string_view text) {
  plan out;
  parsed_request parsed = parse_request(text);
  out.status = parsed.status;
  // A parse failure stops here, leaving the provider, URL and body at their markers.
  if (parsed.status != parse_status::ok) return out;
  // route_request reads the parsed object. A null provider in its result means the named row was
  // not found.
  const request_route r = route_request(parsed.request.get());
  if (r.provider == nullptr) return out;
  out.provider = r.provider->name;
  // These flags are taken as route_request decided them from the command, list_models and provider
  // members.
  out.own = r.is_own_service;
  out.command = r.is_command;
  out.list = r.is_list_models;
  out.key = std::string(r.api_key);
  // Null for the own service's model list, which is answered from the built-in list with no
  // transfer.
  const char* url = request_url(r);
  if (url) out.url = url;
  // The body is built even for model-list requests. A null result shows as "<null>".
  out.body = text_of(build_request_body(parsed.request.get(), r));
  return out;
}

// Each case runs the full plan and checks all eight fields, so a change in any step shows here.
TEST(RoutingInterpret, RequestsBecomeRoutingDecisions) {
  using ps = parse_status;
  const std::string zarnu_chat = "https://api.zarnu.ai/api/chat";
  const std::string zarnu_command = "https://api.zarnu.ai/api/command";
  const std::string openai_chat = "https://api.openai.com/v1/chat/completions";
  const std::string openai_models = "https://api.openai.com/v1/models";
  const std::string none = "<none>";
  const std::string null = "<null>";
  // Wraps levels-1 bracket pairs inside one object, so the object itself is the first level. For
  // example, nested(32) is {"a": followed by 31 '[' and 31 ']' and then }, nesting 32 deep.
  auto nested = [](int levels) {
    return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // depth_32 must still parse, while depth_33 adds one more level and must be refused as a syntax
  // error.
  const std::string depth_32 = nested(32), depth_33 = nested(33);
  // Dropped requests: no row, no transfer, no body.
  auto dropped = [&](ps status) { return plan{status, none, false, false, false, "", none, null}; };
  // The cases show the rules. The token member is removed from chat bodies but kept in command
  // bodies. list_models counts as true for any value except false, 0, "" and null, even the string
  // "false". Only the own row leaves a missing or empty model alone; other rows put in their
  // default unless model is a non-empty string.
  struct {
    const char* what;
    std::string_view request;
    plan want;
  } cases[] = {
      {"own-service chat: every member but token, in order",
       R"({"model":"m","token":"k","messages":[{"role":"user","content":"a/b"}],"x":1})",
       {ps::ok, "zarnu", true, false, false, "k", zarnu_chat,
        R"({"model":"m","messages":[{"role":"user","content":"a\/b"}],"x":1})"}},
      {"own-service chat without model: no default is added",
       R"({"messages":[]})",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, R"({"messages":[]})"}},
      {"own-service chat with an empty model: passed on unchanged",
       R"({"model":""})",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, R"({"model":""})"}},
      {"provider null is the own service",
       R"({"provider":null})",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, R"({"provider":null})"}},
      {"provider 5 is the own service",
       R"({"provider":5})",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, R"({"provider":5})"}},
      {"provider [\"anthropic\"] is the own service",
       R"({"provider":["anthropic"]})",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, R"({"provider":["anthropic"]})"}},
      {"provider \"zarnu\" is the own service",
       R"({"provider":"zarnu","token":"k"})",
       {ps::ok, "zarnu", true, false, false, "k", zarnu_chat, R"({"provider":"zarnu"})"}},
      {"empty provider is not found", R"({"provider":""})", dropped(ps::ok)},
      {"capitalised provider is not found", R"({"provider":"Openai"})", dropped(ps::ok)},
      {"provider with a trailing blank is not found", R"({"provider":"x "})", dropped(ps::ok)},
      {"own-service command: whole request, token included, to the command endpoint",
       R"({"token":"k","command":null,"a":"/"})",
       {ps::ok, "zarnu", true, true, false, "k", zarnu_command,
        R"({"token":"k","command":null,"a":"\/"})"}},
      {"command false is a command; other rows use their chat endpoint",
       R"({"provider":"openai","command":false,"token":"k"})",
       {ps::ok, "openai", false, true, false, "k", openai_chat,
        R"({"provider":"openai","command":false,"token":"k"})"}},
      {"list_models true for the own service: built-in list, no body",
       R"({"list_models":true})",
       {ps::ok, "zarnu", true, false, true, "", none, null}},
      {"list_models 1 is true",
       R"({"list_models":1,"provider":"openai"})",
       {ps::ok, "openai", false, false, true, "", openai_models, null}},
      {"list_models \"no\" is true",
       R"({"list_models":"no","provider":"openai"})",
       {ps::ok, "openai", false, false, true, "", openai_models, null}},
      {"list_models \"false\" is true",
       R"({"list_models":"false"})",
       {ps::ok, "zarnu", true, false, true, "", none, null}},
      {"list_models false: a chat that carries the member on",
       R"({"provider":"openai","list_models":false})",
       {ps::ok, "openai", false, false, false, "", openai_chat,
        R"({"model":"gpt-5.2","list_models":false})"}},
      {"list_models 0: chat",
       R"({"list_models":0})",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, R"({"list_models":0})"}},
      {"list_models \"\": chat",
       R"({"list_models":""})",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, R"({"list_models":""})"}},
      {"list_models null: chat",
       R"({"list_models":null})",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, R"({"list_models":null})"}},
      {"own-service model list with command: still the built-in list",
       R"({"list_models":true,"command":"c"})",
       {ps::ok, "zarnu", true, true, true, "", none, R"({"list_models":true,"command":"c"})"}},
      {"other-row model list with command: GET of models, body kept but unused",
       R"({"provider":"openai","list_models":true,"command":1})",
       {ps::ok, "openai", false, true, true, "", openai_models,
        R"({"provider":"openai","list_models":true,"command":1})"}},
      {"openai chat with empty model: default model",
       R"({"provider":"openai","model":"","messages":[]})",
       {ps::ok, "openai", false, false, false, "", openai_chat,
        R"({"messages":[],"model":"gpt-5.2"})"}},
      {"openai chat with model 7: default model",
       R"({"provider":"openai","model":7})",
       {ps::ok, "openai", false, false, false, "", openai_chat, R"({"model":"gpt-5.2"})"}},
      {"openai chat with a model string",
       R"({"provider":"openai","model":"o/1"})",
       {ps::ok, "openai", false, false, false, "", openai_chat, R"({"model":"o\/1"})"}},
      {"empty token: no key",
       R"({"token":""})",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, "{}"}},
      {"token 5: no key",
       R"({"token":5})",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, "{}"}},
      {"anthropic chat goes to the messages endpoint",
       R"({"provider":"anthropic","token":"k","messages":[{"role":"system","content":"s"}]})",
       {ps::ok, "anthropic", false, false, false, "k", "https://api.anthropic.com/v1/messages",
        R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})"}},
      {"ollama chat goes to its loopback chat endpoint",
       R"({"provider":"ollama"})",
       {ps::ok, "ollama", false, false, false, "", "http://localhost:11434/v1/chat/completions",
        R"({"model":"llama3"})"}},
      {"ollama model list",
       R"({"provider":"ollama","list_models":true})",
       {ps::ok, "ollama", false, false, true, "", "http://localhost:11434/api/tags", null}},
      {"whitespace and escapes follow json-c's output, not the received bytes",
       "{ \"n\" : 1.50, \"s\" : \"\\u0041\\/\" }",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, R"({"n":1.50,"s":"A\/"})"}},
      {"stray text after the object is ignored",
       R"({"a":1} trailing {)",
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, R"({"a":1})"}},
      {"a body that stops inside the object", R"({"a":1)", dropped(ps::syntax_error)},
      {"a syntax error", R"({"a":})", dropped(ps::syntax_error)},
      {"the literal null, complete", "null ", dropped(ps::syntax_error)},
      {"the literal null at the very end", "null", dropped(ps::syntax_error)},
      {"an empty body", "", dropped(ps::syntax_error)},
      {"32 levels of nesting",
       depth_32,
       {ps::ok, "zarnu", true, false, false, "", zarnu_chat, depth_32}},
      {"33 levels of nesting", depth_33, dropped(ps::syntax_error)},
      {"an array", "[1] ", dropped(ps::not_object)},
      {"a string", R"("zarnu" )", dropped(ps::not_object)},
      {"a boolean", "true ", dropped(ps::not_object)},
      {"a number", "7 ", dropped(ps::not_object)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const plan got = plan_for(tc.request);
    EXPECT_EQ(got.status, tc.want.status);
    EXPECT_EQ(got.provider, tc.want.provider);
    EXPECT_EQ(got.own, tc.want.own);
    EXPECT_EQ(got.command, tc.want.command);
    EXPECT_EQ(got.list, tc.want.list);
    EXPECT_EQ(got.key, tc.want.key);
    EXPECT_EQ(got.url, tc.want.url);
    // Bodies are compared as compact JSON text, so member order and escaping are part of each
    // expectation.
    EXPECT_EQ(got.body, tc.want.body);
  }
}

TEST(RoutingInterpret, KeysLoseTrailingLineEndsAndRefuseControlBytes) {
  struct {
    std::string_view token;
    std::string_view key;  // what goes into the header
    // False when a control byte remains after trimming. The key is then not compared.
    bool usable;
  } cases[] = {
      {"sk-abc", "sk-abc", true},
      {"sk-abc\r\n", "sk-abc", true},  // a key file with Windows line ends
      {"sk-abc\n", "sk-abc", true},
      {"sk-abc \t", "sk-abc", true},
      {" sk-abc", " sk-abc", true},  // only the end is trimmed
      {"\r\n", "", true},            // nothing left: no key at all
      {"abc\r\nX-Injected: yes\r\nHost: evil.example", "", false},
      {"abc\nX-Injected: yes", "", false},
      {"ab\x7f"
       "c",
       "", false},
      {{"ab\0c", 4}, "", false},
      {"ab\tc", "", false},
      {"cl\xc3\xa9", "cl\xc3\xa9", true},  // bytes above 0x7f are not control bytes
  };
  for (const auto& tc : cases) {
    // PrintToString escapes the control bytes, so the trace shows which token failed.
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(tc.token)));
    // Trailing CR, LF, space and tab are trimmed. Any control byte left, such as an inner line
    // end, a tab, NUL or 0x7f, makes the key unusable, while leading blanks and bytes above 0x7f
    // are kept.
    key_check k = check_key(tc.token);
    EXPECT_EQ(k.usable, tc.usable);
    if (tc.usable) {
      EXPECT_EQ(k.key, tc.key);
    }
  }
  // route_request applies the same check: a token with an inner line end sets key_refused.
  json_ptr request = parse(R"({"provider": "ollama", "token": "k\r\nHost: evil"})");
  EXPECT_TRUE(route_request(request.get()).key_refused);
  // A trailing CRLF alone is trimmed, leaving the usable key "k".
  request = parse(R"({"provider": "ollama", "token": "k\r\n"})");
  request_route route = route_request(request.get());
  EXPECT_FALSE(route.key_refused);
  EXPECT_EQ(route.api_key, "k");
}

TEST(RoutingInterpret, SyntaxErrorsCarryJsonCsDescription) {
  parsed_request p = parse_request(R"({"a":})");
  EXPECT_EQ(p.status, parse_status::syntax_error);
  ASSERT_NE(p.error_desc, nullptr);
  // error_desc holds json-c's text for the failure, which must not be its success text.
  EXPECT_STRNE(p.error_desc, "success");
  // Exactly the given length is read: a NUL byte after the object is stray text, and a cut
  // inside the object leaves it incomplete.
  const char with_nul[] = "{\"a\":1}\0garbage";
  EXPECT_EQ(parse_request({with_nul, sizeof with_nul - 1}).status, parse_status::ok);
  // Five bytes stop at {"a":, so the object is incomplete.
  EXPECT_EQ(parse_request({with_nul, 5}).status, parse_status::syntax_error);
}

TEST(RoutingBodies, OpenAiBodyOrdersMembersAndSharesValues) {
  // In the expected bodies, messages come first, then model, then the other members in request
  // order, with token and provider removed. A null messages member is dropped, while other null
  // members and non-array messages pass as given.
  struct {
    const char* what;
    const char* request;
    const char* model;  // null: the row's default
    const char* want;
  } cases[] = {
      {"messages, model, then the rest in request order",
       R"({"temperature":0.5,"token":"k","provider":"groq","model":"m","stream":false,)"
       R"("messages":[{"role":"user","content":"a/b"}]})",
       "m",
       R"({"messages":[{"role":"user","content":"a\/b"}],"model":"m","temperature":0.5,)"
       R"("stream":false})"},
      {"messages null: no messages member", R"({"messages":null,"n":null})", "m",
       R"({"model":"m","n":null})"},
      {"messages of any type are passed on", R"({"messages":"hi"})", "m",
       R"({"messages":"hi","model":"m"})"},
      {"no model: the row's default", R"({})", nullptr,
       R"({"model":"moonshotai\/kimi-k2-instruct"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    json_ptr request = parse(tc.request);
    const std::string before = plain(request.get());
    // Built for the groq row, so a null model takes that row's default.
    json_ptr body = build_openai_body(request.get(), row("groq"), tc.model);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(plain(body.get()), tc.want);
    // Compared by serialisation before and after, so building a body must not remove token or
    // provider from the request itself.
    EXPECT_EQ(plain(request.get()), before) << "the request must not change";
  }
  // Values are shared with the request, not copied.
  json_ptr request = parse(R"({"messages":[1],"extra":{"a":1}})");
  json_ptr body = build_openai_body(request.get(), row("openai"), "m");
  ASSERT_NE(body, nullptr);
  // Equal pointers show that the body holds the very objects found in the request.
  EXPECT_EQ(json_member(body.get(), "messages"), json_member(request.get(), "messages"));
  EXPECT_EQ(json_member(body.get(), "extra"), json_member(request.get(), "extra"));
}

TEST(RoutingBodies, AnthropicBodyKeepsRoledNonSystemMessages) {
  // A kept message is an object whose role is non-null and is not exactly "system". The comparison
  // is case-sensitive, so "System" and a numeric role pass, while strings, null entries and
  // role-less objects go. The system member stays, while token and provider are removed.
  struct {
    const char* what;
    const char* request;
    const char* want;
  } cases[] = {
      {"system and role-less messages dropped, others kept in order",
       R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},)"
       R"({"content":"none"},{"role":"assistant","content":"a"},{"role":null},"str",null,)"
       R"({"role":"System"},{"role":5}],"system":"be brief","token":"k"})",
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"u"},)"
       R"({"role":"assistant","content":"a"},{"role":"System"},{"role":5}],"system":"be brief"})"},
      {"the request's max_tokens replaces 4096 in second place, once",
       R"({"stop":["\n"],"max_tokens":1000,"provider":"anthropic"})",
       R"({"model":"m","max_tokens":1000,"messages":[],"stop":["\n"]})"},
      {"messages not an array: empty array", R"({"messages":"hi"})",
       R"({"model":"m","max_tokens":4096,"messages":[]})"},
      {"no messages: empty array", R"({"model":"ignored"})",
       R"({"model":"m","max_tokens":4096,"messages":[]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    json_ptr request = parse(tc.request);
    const std::string before = plain(request.get());
    // The model argument "m" wins over any model in the request, as the "ignored" case shows.
    json_ptr body = build_anthropic_body(request.get(), row("anthropic"), "m");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(plain(body.get()), tc.want);
    EXPECT_EQ(plain(request.get()), before) << "the request must not change";
  }
  json_ptr request = parse("{}");
  // With a null model the anthropic row's default is used, and max_tokens still defaults to 4096.
  json_ptr body = build_anthropic_body(request.get(), row("anthropic"), nullptr);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(plain(body.get()),
            R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})");
}

TEST(RoutingBodies, SerializeMaskedHidesTheTopLevelTokenOnly) {
  // Only the top-level token is masked, whatever its type, and it becomes eight asterisks. Nested
  // tokens and non-objects are left as they are, and the flags pick json-c's output style.
  struct {
    const char* what;
    const char* value;
    int flags;
    const char* want;
  } cases[] = {
      {"token masked in place", R"({"a":1,"token":"sk-secret","b":[2]})", JSON_C_TO_STRING_PLAIN,
       R"({"a":1,"token":"********","b":[2]})"},
      {"a non-string token is masked too", R"({"token":{"k":"sk-secret"}})", JSON_C_TO_STRING_PLAIN,
       R"({"token":"********"})"},
      {"nested tokens are not the key", R"({"x":{"token":"t"}})", JSON_C_TO_STRING_PLAIN,
       R"({"x":{"token":"t"}})"},
      {"no token: unchanged", R"({"a":"\/"})", JSON_C_TO_STRING_PLAIN, R"({"a":"\/"})"},
      {"not an object", R"(["token"])", JSON_C_TO_STRING_PLAIN, R"(["token"])"},
      {"pretty style, two-space indent", R"({"token":"sk","a":1})", JSON_C_TO_STRING_PRETTY,
       "{\n  \"token\":\"********\",\n  \"a\":1\n}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    json_ptr value = parse(tc.value);
    const std::string before = plain(value.get());
    EXPECT_EQ(text_of(serialize_masked(value.get(), tc.flags)), tc.want);
    // Masking must leave the caller's object as it was, token included, after serialising.
    EXPECT_EQ(plain(value.get()), before) << "the caller's object must not change";
  }
}

TEST(RoutingReply, ExtractAnswerTextByProviderFamily) {
  // The first content block has no text member, so the whole raw body is taken as the answer.
  const char* raw_thinking =
      R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"late"}]})";
  // A null content, as with a tool call, also falls back to the raw body.
  const char* raw_tool_call = R"({"choices":[{"message":{"content":null,"tool_calls":[]}}]})";
  // A non-null error member is checked first for every family. It gives "Provider Error: " plus
  // its spaced JSON, with is_provider_error set. A non-string answer gives its JSON, only the
  // first choice counts, and any other shape or non-JSON body gives the raw body.
  struct {
    const char* what;
    const char* provider;
    const char* body;
    const char* want;
    bool provider_error;
  } cases[] = {
      {"openai answer", "openai",
       R"({"choices":[{"message":{"role":"assistant","content":"a/b \"q\""}}]})", "a/b \"q\"",
       false},
      {"only the first choice counts", "mistral",
       R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", "one",
       false},
      {"anthropic answer", "anthropic", R"({"content":[{"type":"text","text":"hi"}]})", "hi",
       false},
      {"401 with an error object: spaced JSON after the prefix", "openai",
       R"({"error":{"message":"bad key","type":"auth","code":null}})",
       R"(Provider Error: { "message": "bad key", "type": "auth", "code": null })", true},
      {"error string shown with its quotes and escaped slash", "groq", R"({"error":"a/b"})",
       R"(Provider Error: "a\/b")", true},
      {"error checked first for anthropic too", "anthropic",
       R"({"content":[{"text":"hi"}],"error":[1,2]})", "Provider Error: [ 1, 2 ]", true},
      {"error null is ignored", "openai",
       R"({"error":null,"choices":[{"message":{"content":"ok"}}]})", "ok", false},
      {"anthropic first block without text: raw body", "anthropic", raw_thinking, raw_thinking,
       false},
      {"content null (tool calls): raw body", "openai", raw_tool_call, raw_tool_call, false},
      {"content array: its spaced JSON", "openai",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})",
       R"([ { "type": "text", "text": "x" } ])", false},
      {"content number: its JSON", "x", R"({"choices":[{"message":{"content":42}}]})", "42", false},
      {"anthropic text true: its JSON", "anthropic", R"({"content":[{"text":true}]})", "true",
       false},
      {"empty choices: raw body", "openai", R"({"choices":[]})", R"({"choices":[]})", false},
      {"first choice not an object: raw body", "openai", R"({"choices":["x"]})",
       R"({"choices":["x"]})", false},
      {"choices not an array: raw body", "openai", R"({"choices":{"message":{}}})",
       R"({"choices":{"message":{}}})", false},
      {"no message: raw body", "openai", R"({"choices":[{"text":"t"}]})",
       R"({"choices":[{"text":"t"}]})", false},
      {"anthropic reads content, not choices", "anthropic",
       R"({"choices":[{"message":{"content":"c"}}]})",
       R"({"choices":[{"message":{"content":"c"}}]})", false},
      {"openai reads choices, not content", "ollama", R"({"content":[{"text":"t"}]})",
       R"({"content":[{"text":"t"}]})", false},
      {"JSON but not an object: raw body", "openai", "[1, 2]", "[1, 2]", false},
      {"an HTML error page: raw body", "openai", "<html>502 Bad Gateway</html>",
       "<html>502 Bad Gateway</html>", false},
      {"no body: the empty text", "openai", "", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The row's family, not its name, decides which member is read, so the ollama row reads
    // choices just as the openai row does.
    answer_text got = extract_answer_text(row(tc.provider), tc.body);
    // text_of shows null as "<null>", which no case expects, so every case must yield some text,
    // even an empty one.
    EXPECT_EQ(text_of(got.text), tc.want);
    EXPECT_EQ(got.is_provider_error, tc.provider_error);
  }
}

TEST(RoutingReply, TheFamilyNotTheNameChoosesEachShape) {
  // A row whose name is no provider's: only its family can tell which shapes it speaks.
  const char* choices = R"({"choices":[{"message":{"content":"from choices"}}]})";
  const char* content = R"({"content":[{"text":"from content"}]})";
  const char* data = R"({"data":[{"id":"an id"}]})";
  const char* models = R"({"models":[{"name":"a name"}]})";
  // The openai, anthropic and own families read ids from data, and only ollama reads names from
  // models. Only anthropic reads content. The own family passes the request body on without adding
  // a model.
  struct {
    const char* what;
    provider_family family;
    const char* body;  // for {"messages":[]}
    const char* from_choices;
    const char* from_content;
    const char* from_data;
    const char* from_models;
  } cases[] = {
      {"openai", provider_family::openai, R"({"messages":[],"model":"m"})", "from choices", content,
       R"({"models":["an id"]})", R"({"models":[]})"},
      {"anthropic", provider_family::anthropic, R"({"model":"m","max_tokens":4096,"messages":[]})",
       choices, "from content", R"({"models":["an id"]})", R"({"models":[]})"},
      {"ollama", provider_family::ollama, R"({"messages":[],"model":"m"})", "from choices", content,
       R"({"models":[]})", R"({"models":["a name"]})"},
      {"own", provider_family::own, R"({"messages":[]})", "from choices", content,
       R"({"models":["an id"]})", R"({"models":[]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A name that find_provider does not know, so only the family field can steer body building
    // and reply reading.
    const provider_entry renamed = {"renamed", "http://h/chat", "http://h/models", "m", tc.family};
    // Only provider is set on the default-constructed route.
    request_route route;
    route.provider = &renamed;
    json_ptr request = parse(R"({"messages":[]})");
    EXPECT_EQ(text_of(build_request_body(request.get(), route)), tc.body);
    EXPECT_EQ(text_of(extract_answer_text(renamed, choices).text), tc.from_choices);
    EXPECT_EQ(text_of(extract_answer_text(renamed, content).text), tc.from_content);
    // collect_model_names returns the reply object, and plain turns it into the compact text the
    // table expects.
    EXPECT_EQ(plain(collect_model_names(renamed, data).reply.get()), tc.from_data);
    EXPECT_EQ(plain(collect_model_names(renamed, models).reply.get()), tc.from_models);
  }
}

TEST(RoutingReply, ProviderErrorTextIsCutAt1023Bytes) {
  const std::string long_message(2000, 'a');
  const std::string body = R"({"error":")" + long_message + R"("})";
  answer_text got = extract_answer_text(row("openai"), body.c_str());
  ASSERT_NE(got.text, nullptr);
  EXPECT_TRUE(got.is_provider_error);
  // "Provider Error: \"" is 17 bytes, so 1006 of the 2000 'a's are kept and the closing quote is
  // lost.
  const std::string want = ("Provider Error: \"" + long_message).substr(0, 1023);
  EXPECT_EQ(std::string(got.text.get()), want);
}

TEST(RoutingReply, CollectModelNamesByProviderFamily) {
  // For data lists, only objects whose id is a string are kept, in order. Any body that parses
  // gives a reply, even an empty list. parsed is false for non-JSON, an empty body or the literal
  // null, and then there is no reply object.
  struct {
    const char* what;
    const char* provider;
    const char* body;
    bool parsed;
    const char* want;  // serialised reply when parsed
  } cases[] = {
      {"OpenAI-style ids in order, slash escaped", "openai",
       R"({"object":"list","data":[{"id":"gpt-4o"},{"id":"meta/llama"}]})", true,
       R"({"models":["gpt-4o","meta\/llama"]})"},
      {"unusable entries skipped, order kept", "anthropic",
       R"({"data":[null,{"id":"a"},5,{"name":"n"},{"id":7},{"id":null},{"id":"b"},[{"id":"c"}]]})",
       true, R"({"models":["a","b"]})"},
      {"ollama names", "ollama", R"({"models":[{"name":"llama3:latest"},{"model":"m"}]})", true,
       R"({"models":["llama3:latest"]})"},
      {"ollama ignores data", "ollama", R"({"data":[{"id":"x"}]})", true, R"({"models":[]})"},
      {"others ignore models", "mlx", R"({"models":[{"name":"x"},{"id":"y"}]})", true,
       R"({"models":[]})"},
      {"an error object: empty list", "openai", R"({"error":{"message":"no"}})", true,
       R"({"models":[]})"},
      {"list member not an array", "openai", R"({"data":{"id":"x"}})", true, R"({"models":[]})"},
      {"empty list", "openai", R"({"data":[]})", true, R"({"models":[]})"},
      {"a document that is not an object", "openai", R"([{"id":"x"}])", true, R"({"models":[]})"},
      {"not JSON", "openai", "<html>", false, ""},
      {"no body", "openai", "", false, ""},
      {"the literal null does not parse", "openai", "null", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    model_names got = collect_model_names(row(tc.provider), tc.body);
    EXPECT_EQ(got.parsed, tc.parsed);
    if (tc.parsed) {
      ASSERT_NE(got.reply, nullptr);
      EXPECT_EQ(plain(got.reply.get()), tc.want);
    } else {
      // A body that does not parse gives no reply object at all, rather than an empty list.
      EXPECT_EQ(got.reply, nullptr);
    }
  }
}

TEST(RoutingReply, FailureReplyCarriesTheCurlTextInSpacedStyle) {
  struct {
    const char* what;
    std::string curl_error;
    std::string message;
    std::string payload;
  } cases[] = {
      {"resolver error", "Could not resolve host: api.openai.com",
       "Provider error: Could not resolve host: api.openai.com",
       R"({ "error": "Provider error: Could not resolve host: api.openai.com" })"},
      {"empty error buffer", "", "Provider error: ", R"({ "error": "Provider error: " })"},
      {"slash and quote escaped", "Failed to connect to localhost/::1 \"x\"",
       "Provider error: Failed to connect to localhost/::1 \"x\"",
       R"({ "error": "Provider error: Failed to connect to localhost\/::1 \"x\"" })"},
      {"cut to 1023 bytes", std::string(1500, 'e'),
       "Provider error: " + std::string(1023 - 16, 'e'),
       R"({ "error": "Provider error: )" + std::string(1023 - 16, 'e') + R"(" })"},
  };
  // The message is cut to 1023 bytes. With the 16-byte prefix "Provider error: ", that leaves 1007
  // of the 1500 'e's.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The fixed-size buffer that format_failure_message writes into.
    char message[message_buffer_size];
    // Writes the prefix followed by the curl text into the caller's buffer, cut to the length
    // shown in the last case.
    format_failure_message(tc.curl_error.c_str(), message);
    EXPECT_EQ(std::string(message), tc.message);
    // The payload wraps the message in json-c's spaced style, escaping "/" and quotes.
    EXPECT_EQ(text_of(failure_reply_payload(message)), tc.payload);
  }
}

TEST(RoutingReply, ContentReplyIsPlainWithEscapes) {
  // Plain style: no spaces, with the slash, the quotes and the newline escaped.
  EXPECT_EQ(text_of(content_reply_payload("a/b \"q\"\n")), R"({"content":"a\/b \"q\"\n"})");
  // An empty text still gives a content member holding an empty string.
  EXPECT_EQ(text_of(content_reply_payload("")), R"({"content":""})");
  // Written without json-c, the replies are what json-c writes, whatever the bytes.
  std::string every_byte;
  // Bytes 1 to 255. A zero byte would end the c_str() text early.
  for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
  // spaced selects the failure reply, which uses the spaced style, against the content reply,
  // which uses the plain style.
  for (const bool spaced : {false, true}) {
    json_ptr reply(json_object_new_object());
    json_object_object_add(reply.get(), spaced ? "error" : "content",
                           json_object_new_string(every_byte.c_str()));
    // json-c's own serialisation of the same object is the reference text each function must
    // match.
    const std::string expected = json_object_to_json_string_ext(
        reply.get(), spaced ? JSON_C_TO_STRING_SPACED : JSON_C_TO_STRING_PLAIN);
    EXPECT_EQ(text_of(spaced ? failure_reply_payload(every_byte.c_str())
                             : content_reply_payload(every_byte.c_str())),
              expected);
  }
}

}  // namespace
