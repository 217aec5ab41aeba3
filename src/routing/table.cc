// The compiled-in provider table, the lookup by name, and the own service's built-in model
// list. Pure data and lookups: duvuzo-ask compiles it too.
#include "routing/routing.h"

// Row order is the search order of find_provider, and the final all-null row is what stops its
// loop. A new row must go before that terminator, and provider_count must grow with it; the array
// size provider_count + 1 keeps the two in step at compile time.
const provider_entry provider_table[provider_count + 1] = {
    {"zarnu", "https://api.zarnu.ai/api/chat", nullptr, "zai-glm-4.6", provider_family::own},
    {"cerebras", "https://api.cerebras.ai/v1/chat/completions", "https://api.cerebras.ai/v1/models",
     "zai-glm-4.6", provider_family::openai},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
     "https://generativelanguage.googleapis.com/v1beta/openai/models", "gemini-3-pro-preview",
     provider_family::openai},
    {"groq", "https://api.groq.com/openai/v1/chat/completions",
     "https://api.groq.com/openai/v1/models", "moonshotai/kimi-k2-instruct",
     provider_family::openai},
    {"anthropic", "https://api.anthropic.com/v1/messages", "https://api.anthropic.com/v1/models",
     "claude-opus-4-5-20251101", provider_family::anthropic},
    {"mistral", "https://api.mistral.ai/v1/chat/completions", "https://api.mistral.ai/v1/models",
     "mistral-large-latest", provider_family::openai},
    {"openai", "https://api.openai.com/v1/chat/completions", "https://api.openai.com/v1/models",
     "gpt-5.2", provider_family::openai},
    {"openrouter", "https://openrouter.ai/api/v1/chat/completions",
     "https://openrouter.ai/api/v1/models", "deepseek/deepseek-r1-0528:free",
     provider_family::openai},
    {"perplexity", "https://api.perplexity.ai/chat/completions", "https://api.perplexity.ai/models",
     "sonar-pro", provider_family::openai},
    {"together", "https://api.together.xyz/v1/chat/completions",
     "https://api.together.xyz/v1/models", "meta-llama/Llama-3.3-70B-Instruct-Turbo",
     provider_family::openai},
    {"x", "https://api.x.ai/v1/chat/completions", "https://api.x.ai/v1/models",
     "grok-4-1-fast-non-reasoning", provider_family::openai},
    {"ollama", "http://localhost:11434/v1/chat/completions", "http://localhost:11434/api/tags",
     "llama3", provider_family::ollama},
    {"mlx", "http://localhost:8080/v1/chat/completions", "http://localhost:8080/v1/models",
     "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", provider_family::openai},
    {nullptr, nullptr, nullptr, nullptr, {}},
};

const char own_command_url[] = "https://api.zarnu.ai/api/command";

const provider_entry* find_provider(std::string_view name) {
  // The comparison is exact and case-sensitive over the whole text, so "Groq" or "groq " finds no
  // row and the result is null. An empty name matches nothing, because every row's name is
  // non-empty.
  for (const provider_entry* row = provider_table; row->name != nullptr; ++row) {
    if (name == row->name) return row;
  }
  return nullptr;
}

// Each json_ptr frees its object on an early return, so a failed allocation at any step leaks
// nothing and yields null.
json_ptr hardcoded_model_list() {
  json_ptr list(json_object_new_object());
  json_ptr models(json_object_new_array());
  json_ptr name(json_object_new_string("zai-glm-4.6"));
  if (!list || !models || !name) return nullptr;
  // When the add fails, `name` still owns its string and frees it on return.
  if (json_object_array_add(models.get(), name.get()) != 0) return nullptr;
  // After a successful add the array owns the string, so the pointer is released here; otherwise
  // it would be freed twice.
  name.release();
  if (!json_add(list.get(), "models", std::move(models))) return nullptr;
  return list;
}
