# Dense decoders with per-layer shapes, loops, post-norms, latent attention and rotary variants.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/apertus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/talkie.cpp
    ${CMAKE_CURRENT_LIST_DIR}/granite.cpp
    ${CMAKE_CURRENT_LIST_DIR}/deci.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nanbeige.cpp
    ${CMAKE_CURRENT_LIST_DIR}/glm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/exaone.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ernie.cpp
    ${CMAKE_CURRENT_LIST_DIR}/plamo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/latent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hunyuan.cpp
)
