# Dense decoders with parallel blocks, layer norms without weights, post-norms and per-layer heads.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/command-r.cpp
    ${CMAKE_CURRENT_LIST_DIR}/olmo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/eagle3.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemma4-assistant.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bitnet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gptneox.cpp
)
