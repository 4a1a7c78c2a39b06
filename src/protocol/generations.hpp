// The two generations of MCP that the server speaks side by side, and the fixed texts their
// replies share: the server's identity, the stateless revision's version and result members.
#pragma once

#include <string_view>

namespace revozo {

// Which generation serves a message. A request whose params._meta names
// "io.modelcontextprotocol/protocolVersion" belongs to the stateless revision, which carries its
// version and the client's capabilities on every request; anything else to the handshake
// generation ("initialize", then plain requests).
enum class Generation { handshake, stateless };

// The one stateless revision served.
inline constexpr std::string_view kStatelessVersion = "2026-07-28";

// The keys of params._meta that the stateless revision reads.
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

// Who the server says it is, in "initialize" and in every stateless result.
inline constexpr std::string_view kServerName = "revozo-native-agent";
inline constexpr std::string_view kServerVersion = "0.2.0";

// Every stateless result is {"resultType":"complete", MEMBERS, "_meta":{serverInfo}}: written as
// this head, the result's own members, and this tail.
inline constexpr std::string_view kStatelessResultHead = R"({"resultType":"complete",)";
inline constexpr std::string_view kStatelessResultTail =
    R"(,"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"revozo-native-agent","version":"0.2.0"}}})";
static_assert(kStatelessResultTail.find(kServerName) != std::string_view::npos &&
                  kStatelessResultTail.find(kServerVersion) != std::string_view::npos,
              "the stateless results name the server as \"initialize\" does");

// The caching members of the results that may be cached ("server/discover", "tools/list"). What
// they describe is fixed for the life of the executable and the same for every caller; an hour
// keeps a host that outlives an upgrade from holding an old catalogue for long.
inline constexpr std::string_view kCacheHints = R"("ttlMs":3600000,"cacheScope":"public")";

}  // namespace revozo
