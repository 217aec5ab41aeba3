"""The providers the daemon knows, as the mock and the tests see them.

Each row gives where the daemon sends its requests for that provider: the host the mock
answers for (the TLS Host/SNI name, or "localhost:<port>" for the two plain-HTTP model
servers), the chat and models paths, the default model and the response family.
"""

from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class Provider:
    name: str
    host: str  # mock route key: TLS host name, or "localhost:<port>" for plain HTTP
    tls: bool
    port: int
    chat_path: str
    models_path: Optional[str]
    default_model: str
    family: str  # "openai", "anthropic", "ollama" or "own"

    @property
    def chat_url(self):
        return self._url(self.chat_path)

    @property
    def models_url(self):
        return None if self.models_path is None else self._url(self.models_path)

    def _url(self, path):
        if self.tls:
            return f"https://{self.host}{path}"
        return f"http://{self.host}{path}"


OWN_HOST = "api.zarnu.ai"
OWN_CHAT_PATH = "/api/chat"
OWN_COMMAND_PATH = "/api/command"

PROVIDERS = [
    Provider("zarnu", OWN_HOST, True, 443, OWN_CHAT_PATH, None, "zai-glm-4.6", "own"),
    Provider("cerebras", "api.cerebras.ai", True, 443, "/v1/chat/completions", "/v1/models",
             "zai-glm-4.6", "openai"),
    Provider("gemini", "generativelanguage.googleapis.com", True, 443,
             "/v1beta/openai/chat/completions", "/v1beta/openai/models",
             "gemini-3-pro-preview", "openai"),
    Provider("groq", "api.groq.com", True, 443, "/openai/v1/chat/completions",
             "/openai/v1/models", "moonshotai/kimi-k2-instruct", "openai"),
    Provider("anthropic", "api.anthropic.com", True, 443, "/v1/messages", "/v1/models",
             "claude-opus-4-5-20251101", "anthropic"),
    Provider("mistral", "api.mistral.ai", True, 443, "/v1/chat/completions", "/v1/models",
             "mistral-large-latest", "openai"),
    Provider("openai", "api.openai.com", True, 443, "/v1/chat/completions", "/v1/models",
             "gpt-5.2", "openai"),
    Provider("openrouter", "openrouter.ai", True, 443, "/api/v1/chat/completions",
             "/api/v1/models", "deepseek/deepseek-r1-0528:free", "openai"),
    Provider("perplexity", "api.perplexity.ai", True, 443, "/chat/completions", "/models",
             "sonar-pro", "openai"),
    Provider("together", "api.together.xyz", True, 443, "/v1/chat/completions", "/v1/models",
             "meta-llama/Llama-3.3-70B-Instruct-Turbo", "openai"),
    Provider("x", "api.x.ai", True, 443, "/v1/chat/completions", "/v1/models",
             "grok-4-1-fast-non-reasoning", "openai"),
    Provider("ollama", "localhost:11434", False, 11434, "/v1/chat/completions", "/api/tags",
             "llama3", "ollama"),
    Provider("mlx", "localhost:8080", False, 8080, "/v1/chat/completions", "/v1/models",
             "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", "openai"),
]

BY_NAME = {p.name: p for p in PROVIDERS}

# Host names the mock serves over TLS on port 443 (one certificate each).
TLS_HOSTS = sorted({p.host for p in PROVIDERS if p.tls})
# Plain-HTTP ports on loopback.
PLAIN_PORTS = sorted({p.port for p in PROVIDERS if not p.tls})


def provider(name):
    return BY_NAME[name]


def host_key(name_or_host):
    """Route key for a provider name or a host name."""
    if name_or_host in BY_NAME:
        return BY_NAME[name_or_host].host
    return name_or_host
