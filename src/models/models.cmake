# The architecture factory, the dense layer loop and the decoders close to the reference decoder.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/models.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dense.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arcee.cpp
    ${CMAKE_CURRENT_LIST_DIR}/baichuan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/internlm2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xverse.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orion.cpp
    ${CMAKE_CURRENT_LIST_DIR}/smollm3.cpp
    ${CMAKE_CURRENT_LIST_DIR}/seed_oss.cpp
    ${CMAKE_CURRENT_LIST_DIR}/maincoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/refact.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qwen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qwen2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qwen3.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemma.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemma2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemma3.cpp
    ${CMAKE_CURRENT_LIST_DIR}/phi2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/phi3.cpp
    ${CMAKE_CURRENT_LIST_DIR}/phimoe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qwen2vl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qwen3vl.cpp
)
