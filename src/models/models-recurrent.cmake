# The state-space, short-convolution, delta-rule, RWKV and hybrid recurrent decoders and their shared mixer layers.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mamba-base.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mamba.cpp
    ${CMAKE_CURRENT_LIST_DIR}/jamba.cpp
    ${CMAKE_CURRENT_LIST_DIR}/falcon-h1.cpp
    ${CMAKE_CURRENT_LIST_DIR}/granite-hybrid.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nemotron-h.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lfm2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/plamo2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/delta-net-base.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qwen35.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qwen3next.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kimi-linear.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rwkv6-base.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rwkv6.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rwkv7-base.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rwkv7.cpp
)
