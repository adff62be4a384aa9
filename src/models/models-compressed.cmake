# Decoders over hyper-connection residual streams and compressed attention, and the window-pair expert
# decoders landed with them: parallel residual streams mixed per token around every sub-block, keys
# kept raw in a window and compressed per block; sinks, per-layer windows and drafting heads.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hyper-connections.cpp
    ${CMAKE_CURRENT_LIST_DIR}/compressed-kv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mimo2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/step35.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dflash.cpp
    ${CMAKE_CURRENT_LIST_DIR}/deepseek4.cpp
    ${CMAKE_CURRENT_LIST_DIR}/minimax-m3.cpp
)
