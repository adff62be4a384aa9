# Decoders over hyper-connection residual streams and compressed attention: parallel residual
# streams mixed per token around every sub-block, keys kept raw in a window and compressed per block.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hyper-connections.cpp
    ${CMAKE_CURRENT_LIST_DIR}/compressed-kv.cpp
)
