# Routed mixture-of-experts decoders: the layer loop they share and one class per architecture.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/moe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qwen3moe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qwen2moe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qwen3vlmoe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/olmoe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/deepseek.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dots1.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hunyuan-moe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bailingmoe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bailingmoe2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/minimax-m2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gpt-oss.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbrx.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arctic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grok.cpp
    ${CMAKE_CURRENT_LIST_DIR}/glm4-moe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/exaone-moe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mellum.cpp
    ${CMAKE_CURRENT_LIST_DIR}/smallthinker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/afmoe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/laguna.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grovemoe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mistral3.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba4.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemma4.cpp
)
