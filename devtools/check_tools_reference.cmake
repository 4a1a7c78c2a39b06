# Fails when docs/tools.md differs from what the server's "tools/list" reply generates.
# Regenerate with: build/revozo-mcp <<< '{"id":1,"method":"tools/list"}' | build/revozo-tools-reference > docs/tools.md
execute_process(
  COMMAND ${CMAKE_COMMAND} -E echo "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}"
  COMMAND ${SERVER}
  COMMAND ${GENERATOR}
  OUTPUT_VARIABLE generated
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "generating the tools reference failed: ${status}")
endif()
file(READ ${EXPECTED} expected)
if(NOT generated STREQUAL expected)
  message(FATAL_ERROR "docs/tools.md is out of date; regenerate it:\n  build/revozo-mcp <<< '{\"id\":1,\"method\":\"tools/list\"}' | build/revozo-tools-reference > docs/tools.md")
endif()
