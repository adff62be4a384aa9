# Expert decoders that carry latent attention or next-token-prediction blocks: keys and values through
# one shared latent; per-layer dense or routed feed-forward with drafting heads; parallel blocks over windows.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/deepseek2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/deepseek32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hy-v3.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cohere2moe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nextn.cpp
)
