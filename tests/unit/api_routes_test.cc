// Unit tests of the routes to each provider's own API: the base URL of every row, the endpoints
// each family serves and with which methods, and the paths refused before any lookup.
#include "routing/api_routes.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>

#include "routing/routing.h"

namespace {

// Walks the provider table by index, pairing row i with cases[i], so the cases must list the rows
// in table order. For a row with a URL, the chat route must land on that row's chat_url, and its
// models route must land on provider_api_base(row) followed by "models". For the row with no URL,
// every route is 404 and the base is empty.
TEST(ApiRoutes, EveryRowMapsItsOwnApiOntoItsChatUrlLessTheEndpoint) {
  // One case per table row, in table order; `url` is both the expected chat URL and the marker for
  // a row that serves nothing.
  struct {
    const char* row;
    const char* path;  // the row's chat endpoint on its own API
    const char* url;   // empty: no routes (404)
  } cases[] = {
      {"zarnu", "/zarnu/v1/chat/completions", ""},
      {"cerebras", "/cerebras/v1/chat/completions", "https://api.cerebras.ai/v1/chat/completions"},
      {"gemini", "/gemini/v1/chat/completions",
       "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions"},
      {"groq", "/groq/v1/chat/completions", "https://api.groq.com/openai/v1/chat/completions"},
      {"anthropic", "/anthropic/v1/messages", "https://api.anthropic.com/v1/messages"},
      {"mistral", "/mistral/v1/chat/completions", "https://api.mistral.ai/v1/chat/completions"},
      {"openai", "/openai/v1/chat/completions", "https://api.openai.com/v1/chat/completions"},
      {"openrouter", "/openrouter/v1/chat/completions",
       "https://openrouter.ai/api/v1/chat/completions"},
      {"perplexity", "/perplexity/v1/chat/completions",
       "https://api.perplexity.ai/chat/completions"},
      {"together", "/together/v1/chat/completions", "https://api.together.xyz/v1/chat/completions"},
      {"x", "/x/v1/chat/completions", "https://api.x.ai/v1/chat/completions"},
      {"ollama", "/ollama/v1/chat/completions", "http://localhost:11434/v1/chat/completions"},
      {"mlx", "/mlx/v1/chat/completions", "http://localhost:8080/v1/chat/completions"},
  };
  // Ties the case count to provider_count at compile time, so adding or removing a table row
  // without changing the cases fails the build instead of leaving a row unchecked.
  static_assert(std::size(cases) == provider_count, "one case per row of the table");
  for (std::size_t i = 0; i < provider_count; ++i) {
    const auto& tc = cases[i];
    // Names the row in every failure reported below, since the loop index alone would not say
    // which provider failed.
    SCOPED_TRACE(tc.row);
    const provider_entry& row = provider_table[i];
    // ASSERT ends the whole test on a mismatch, because once one row has moved, every later index
    // would be checked against the wrong case.
    ASSERT_STREQ(row.name, tc.row) << "the table's rows moved";
    // The chat route reaches the very URL the chat door uses.
    const api_route chat = provider_api_route("POST", tc.path, "");
    // Only the own service's case has an empty URL: its chat path, its models path and its base
    // must all be refused.
    if (*tc.url == '\0') {
      EXPECT_EQ(chat.status, 404);
      EXPECT_EQ(provider_api_base(row), "");
      // The models path is written out literally because only the zarnu case reaches this branch.
      EXPECT_EQ(provider_api_route("GET", "/zarnu/v1/models", "").status, 404);
      // Skips the base-derived checks, which would otherwise append "models" to an empty base.
      continue;
    }
    // Status 0 means a route was found; the message is streamed only to explain a failure.
    ASSERT_EQ(chat.status, 0) << chat.message;
    // Compared as a pointer, so the route must point at the table's own row and not at a copy of
    // it.
    EXPECT_EQ(chat.row, &row);
    EXPECT_EQ(chat.upstream_url, tc.url);
    // Checked against both the literal and the table's chat_url, so the expected URLs and the
    // table cannot drift apart unnoticed.
    EXPECT_EQ(chat.upstream_url, row.chat_url);
    EXPECT_TRUE(chat.audited);
    // Every other endpoint hangs off the same base.
    const std::string base = provider_api_base(row);
    // Builds "/<row>/v1/models" from the row name, for example "/groq/v1/models".
    std::string models_path = "/";
    models_path += tc.row;
    models_path += "/v1/models";
    const api_route models = provider_api_route("GET", models_path, "");
    ASSERT_EQ(models.status, 0) << models.message;
    // The models URL must be exactly the base with "models" appended, which is what the test name
    // means by every endpoint hanging off one base.
    EXPECT_EQ(models.upstream_url, base + "models");
    EXPECT_FALSE(models.audited);
  }
}

// Table-driven: each case gives a method, a path and a query, and expects either a found route
// (status 0) with its URL, kind and audit flag, a 405 with its Allow value, or a 404. It covers
// escaped segments, unchanged queries, wrong methods and endpoints that must never be forwarded.
TEST(ApiRoutes, ServesTheFamilysEndpointsWithTheirMethods) {
  struct {
    const char* method;
    const char* path;
    const char* query;
    int status;
    // One field with two roles, chosen by status; on 404 rows it is empty and never read.
    const char* url_or_allow;  // status 0: the upstream URL; 405: the Allow value
    // `kind` and `audited` are read only when status is 0; error rows fill them with {} and false.
    api_kind kind;
    bool audited;
  } cases[] = {
      // OpenAI-compatible rows.
      {"POST", "/groq/v1/embeddings", "", 0, "https://api.groq.com/openai/v1/embeddings",
       api_kind::embeddings, true},
      {"POST", "/openai/v1/completions", "", 0, "https://api.openai.com/v1/completions",
       api_kind::completions, true},
      {"POST", "/openai/v1/responses", "", 0, "https://api.openai.com/v1/responses",
       api_kind::responses, true},
      {"GET", "/openai/v1/responses/resp_1", "include[]=x", 0,
       "https://api.openai.com/v1/responses/resp_1?include[]=x", api_kind::responses, false},
      {"DELETE", "/openai/v1/responses/resp_1", "", 0, "https://api.openai.com/v1/responses/resp_1",
       api_kind::responses, false},
      // Every forwarded POST is audited, also those under responses/.
      {"POST", "/openai/v1/responses/resp_1/cancel", "", 0,
       "https://api.openai.com/v1/responses/resp_1/cancel", api_kind::responses, true},
      {"POST", "/openai/v1/responses/compact", "", 0, "https://api.openai.com/v1/responses/compact",
       api_kind::responses, true},
      {"GET", "/openai/v1/models/gpt-5.2", "", 0, "https://api.openai.com/v1/models/gpt-5.2",
       api_kind::models, false},
      {"POST", "/ollama/v1/responses", "", 0, "http://localhost:11434/v1/responses",
       api_kind::responses, true},
      // Model ids hold '/': as segments, or escaped inside one, and sent on as they came.
      {"GET", "/together/v1/models/meta-llama/Llama-3", "", 0,
       "https://api.together.xyz/v1/models/meta-llama/Llama-3", api_kind::models, false},
      {"GET", "/together/v1/models/meta-llama%2FLlama-3", "", 0,
       "https://api.together.xyz/v1/models/meta-llama%2FLlama-3", api_kind::models, false},
      {"GET", "/openrouter/v1/models/deepseek%2fr1:free", "", 0,
       "https://openrouter.ai/api/v1/models/deepseek%2Fr1:free", api_kind::models, false},
      {"GET", "/openai/v1/models/a%20b%00%25", "", 0,
       "https://api.openai.com/v1/models/a%20b%00%25", api_kind::models, false},
      {"GET", "/openai/v1/models/...", "", 0, "https://api.openai.com/v1/models/...",
       api_kind::models, false},
      // Escaped letters in a fixed segment match it; the URL names it plainly.
      {"POST", "/openai/v1/chat/complet%69ons", "", 0, "https://api.openai.com/v1/chat/completions",
       api_kind::chat, true},
      // The query goes on unchanged.
      {"POST", "/anthropic/v1/messages", "beta=true", 0,
       "https://api.anthropic.com/v1/messages?beta=true", api_kind::messages, true},
      {"POST", "/anthropic/v1/messages/count_tokens", "", 0,
       "https://api.anthropic.com/v1/messages/count_tokens", api_kind::count_tokens, false},
      {"GET", "/anthropic/v1/models/claude-opus-4-5", "", 0,
       "https://api.anthropic.com/v1/models/claude-opus-4-5", api_kind::models, false},
      // A served path with another method.
      {"GET", "/openai/v1/chat/completions", "", 405, "POST", {}, false},
      {"GET", "/openai/v1/responses", "", 405, "POST", {}, false},
      {"PUT", "/openai/v1/responses/resp_1", "", 405, "GET, POST, DELETE", {}, false},
      {"DELETE", "/openai/v1/models/gpt-5.2", "", 405, "GET", {}, false},
      {"HEAD", "/openai/v1/models", "", 405, "GET", {}, false},
      {"OPTIONS", "/openai/v1/embeddings", "", 405, "POST", {}, false},
      {"get", "/openai/v1/models", "", 405, "GET", {}, false},
      {"GET", "/anthropic/v1/messages", "", 405, "POST", {}, false},
      {"GET", "/anthropic/v1/messages/count_tokens", "", 405, "POST", {}, false},
      // Not served: a key must not reach files, fine-tuning, batches or admin APIs.
      {"POST", "/openai/v1/files", "", 404, "", {}, false},
      {"POST", "/openai/v1/fine_tuning/jobs", "", 404, "", {}, false},
      {"POST", "/openai/v1/batches", "", 404, "", {}, false},
      {"GET", "/openai/v1/organization/admin_api_keys", "", 404, "", {}, false},
      {"POST", "/anthropic/v1/messages/batches", "", 404, "", {}, false},
      {"POST", "/openai/v1/chat", "", 404, "", {}, false},
      {"POST", "/openai/v1/chat/completions/x", "", 404, "", {}, false},
      {"POST", "/openai/v1/embeddings/x", "", 404, "", {}, false},
      {"POST", "/openai/v1/messages", "", 404, "", {}, false},
      {"POST", "/anthropic/v1/chat/completions", "", 404, "", {}, false},
      {"POST", "/anthropic/v1/responses", "", 404, "", {}, false},
      // An escaped '/' makes no new segment: "chat%2Fcompletions" is one, and not "chat".
      {"POST", "/openai/v1/chat%2Fcompletions", "", 404, "", {}, false},
      {"GET", "/openai/v1/models%2Fgpt-5.2", "", 404, "", {}, false},
      {"POST", "/openai%2Fv1/chat/completions", "", 404, "", {}, false},
      // Rows: unknown, the own service, another case, no "v1", no endpoint.
      {"POST", "/nosuch/v1/chat/completions", "", 404, "", {}, false},
      {"POST", "/zarnu/v1/chat/completions", "", 404, "", {}, false},
      {"POST", "/Groq/v1/chat/completions", "", 404, "", {}, false},
      {"POST", "/groq/v2/chat/completions", "", 404, "", {}, false},
      {"POST", "/groq/chat/completions", "", 404, "", {}, false},
      {"GET", "/groq/v1", "", 404, "", {}, false},
      {"GET", "/groq", "", 404, "", {}, false},
      {"POST", "/v1/chat/completions", "", 404, "", {}, false},
  };
  // Each case is checked on its own; a refusal checks only the empty row and URL and a non-empty
  // message.
  for (const auto& tc : cases) {
    // The trace shows method, path and "?query"; when the query is empty it ends in a bare '?'.
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path + "?" + tc.query);
    const api_route r = provider_api_route(tc.method, tc.path, tc.query);
    // ASSERT stops at the first wrong status, because the checks that follow depend on which
    // status was returned.
    ASSERT_EQ(r.status, tc.status) << r.message;
    // Only a 405 carries an Allow list. It is compared as exact text, so both the order and the ",
    // " separators matter, as in "GET, POST, DELETE".
    if (tc.status == 405) {
      // Must be non-null before the string comparison.
      ASSERT_NE(r.allow, nullptr);
      EXPECT_STREQ(r.allow, tc.url_or_allow);
    }
    // Every refusal leaves the row and the upstream URL empty but explains itself in the message.
    if (tc.status != 0) {
      EXPECT_EQ(r.row, nullptr);
      EXPECT_EQ(r.upstream_url, "");
      EXPECT_FALSE(r.message.empty());
      continue;
    }
    // A found route's URL carries the query after '?' only when one was given, for example
    // ".../responses/resp_1?include[]=x".
    EXPECT_EQ(r.upstream_url, tc.url_or_allow);
    EXPECT_EQ(r.kind, tc.kind);
    EXPECT_EQ(r.audited, tc.audited);
    // A found route carries no Allow list.
    EXPECT_EQ(r.allow, nullptr);
  }
}

// Every malformed path or query must give 400 with both GET and POST. Cases such as
// "/nosuch/../..." and "/zarnu/v1/%2e%2e" would otherwise be 404, so they show that the validation
// runs before any row or endpoint lookup.
TEST(ApiRoutes, RefusesDotAndEmptySegmentsBeforeAnyLookup) {
  struct {
    const char* path;
    const char* query;
    // Searched for with find, so it need only occur somewhere in the message; single-dot segments
    // share the "\"..\"" fragment.
    const char* why;  // a piece of the message
  } cases[] = {
      {"/openai/v1/../v1/files", "", "\"..\""},
      {"/openai/v1/./chat/completions", "", "\"..\""},
      {"/openai/v1/chat/completions/..", "", "\"..\""},
      {"/openai/v1/%2e%2e/files", "", "\"..\""},
      {"/openai/v1/%2E%2E/files", "", "\"..\""},
      {"/openai/v1/.%2E/files", "", "\"..\""},
      {"/openai/v1/%2e/chat/completions", "", "\"..\""},
      {"/openai/%2e%2e/openai/v1/models", "", "\"..\""},
      // Hidden behind an escaped slash or backslash, for a server that decodes them first.
      {"/openai/v1/models/..%2Ffiles", "", "\"..\""},
      {"/openai/v1/models/x%2F..%2F..%2Ffiles", "", "\"..\""},
      {"/openai/v1/models/x%2F.", "", "\"..\""},
      {"/openai/v1/models/..%5Cfiles", "", "\"..\""},
      // Never mapped, whatever the row.
      {"/nosuch/../openai/v1/models", "", "\"..\""},
      {"/zarnu/v1/%2e%2e", "", "\"..\""},
      {"/openai//v1/chat/completions", "", "empty segment"},
      {"/openai/v1//chat/completions", "", "empty segment"},
      {"/openai/v1/chat/completions/", "", "empty segment"},
      {"//openai/v1/models", "", "empty segment"},
      {"/", "", "empty segment"},
      {"", "", "begin with '/'"},
      {"openai/v1/models", "", "begin with '/'"},
      {"*", "", "begin with '/'"},
      {"/openai/v1/chat/completions%zz", "", "two hex digits"},
      {"/openai/v1/models/%2", "", "two hex digits"},
      {"/openai/v1/models/%", "", "two hex digits"},
      {"/openai/v1/models", "a b", "query"},
      {"/openai/v1/models", "a#b", "query"},
      {"/openai/v1/models", "a\nb", "query"},
      {"/openai/v1/models", "\x7f", "query"},
      {"/openai/v1/models", "caf\xc3\xa9", "query"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.path) + "?" + tc.query);
    // Both methods are tried, so the refusal cannot depend on which method an endpoint happens to
    // serve.
    for (const char* method : {"GET", "POST"}) {
      const api_route r = provider_api_route(method, tc.path, tc.query);
      EXPECT_EQ(r.status, 400);
      // On failure, the actual message is printed next to the fragment it lacked.
      EXPECT_NE(r.message.find(tc.why), std::string::npos) << r.message;
      EXPECT_EQ(r.row, nullptr);
      EXPECT_EQ(r.upstream_url, "");
    }
  }
}

}  // namespace
