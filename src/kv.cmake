# Batches, the memory interface and the KV caches.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vomba-batch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-kv-cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-kv-cache-iswa.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-kv-cache-dsa.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-kv-cache-dsv4.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-memory-recurrent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-memory-hybrid.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-context-state.cpp
)
