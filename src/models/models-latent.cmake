# Latent-attention expert decoders: keys and values through one shared latent, routed experts.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/deepseek2.cpp
)
