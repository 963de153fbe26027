// The public API endpoints of the model providers the program knows, kept in
// one place: the key check probes them and the gateway configuration names
// DeepSeek's base URL.
#pragma once

#include <string_view>

namespace mossgrove::provider_constants {

// Origins (scheme and host, no trailing slash) of the four named key probes.
inline constexpr std::string_view kAnthropicApi = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiApi = "https://api.openai.com";
inline constexpr std::string_view kGoogleGenerativeLanguageApi =
    "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kMoonshotApi = "https://api.moonshot.cn";

// DeepSeek's OpenAI-compatible API; the setup wizard passes the same value.
inline constexpr std::string_view kDeepSeekBaseUrl = "https://api.deepseek.com/v1";

}  // namespace mossgrove::provider_constants
