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

// Who the server says it is, in "initialize" and in every stateless result. The version comes
// from the build.
#define REVOZO_SERVER_NAME "revozo-native-agent"
inline constexpr std::string_view kServerName = REVOZO_SERVER_NAME;
inline constexpr std::string_view kServerVersion = REVOZO_VERSION;

// Every stateless result is {"resultType":"complete", MEMBERS, "_meta":{serverInfo}}: written as
// this head, the result's own members, and this tail.
inline constexpr std::string_view kStatelessResultHead = R"({"resultType":"complete",)";
inline constexpr std::string_view kStatelessResultTail =
    R"(,"_meta":{"io.modelcontextprotocol/serverInfo":{"name":")" REVOZO_SERVER_NAME R"(","version":")" REVOZO_VERSION
    R"("}}})";

// The caching members of the results that may be cached ("server/discover", "tools/list"). What
// they describe is fixed for the life of the executable and the same for every caller; an hour
// keeps a host that outlives an upgrade from holding an old catalogue for long.
inline constexpr std::string_view kCacheHints = R"("ttlMs":3600000,"cacheScope":"public")";

}  // namespace revozo
