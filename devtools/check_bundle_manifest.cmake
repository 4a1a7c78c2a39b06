# Fails when packaging/bundle/manifest.json lists other tools or another version than the server
# reports. Regenerate it with scripts/update-bundle-manifest.
set(requests ${CMAKE_CURRENT_BINARY_DIR}/bundle-manifest-requests.jsonl)
file(WRITE ${requests} "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n")
execute_process(
  COMMAND ${SERVER}
  COMMAND ${GENERATOR} ${EXPECTED}
  INPUT_FILE ${requests}
  OUTPUT_VARIABLE generated
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "generating the bundle manifest failed: ${status}")
endif()
file(READ ${EXPECTED} expected)
if(NOT generated STREQUAL expected)
  message(FATAL_ERROR "packaging/bundle/manifest.json is out of date; regenerate it with scripts/update-bundle-manifest")
endif()
