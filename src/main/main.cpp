// revozo-mcp: a stdio MCP server that forwards tool calls to the Revozo agent bridge.
#include "main/server.hpp"

int main() { revozo::runServer(); }
