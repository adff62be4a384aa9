# The routes that are not chat (embeddings, rerank, infill, tokenizer, slots, adapters, metrics,
# properties), their main-loop work and output builders. Sorted after server.cmake, which makes the library.
target_sources(vomba-server-lib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/server-outputs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-context-embd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-routes-embd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-http-gcp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-http-proxy.cpp)
