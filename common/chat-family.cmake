# Hand-written template families: detection, their shared frame, the handlers and the two mappers of
# the formats whose arguments are not JSON.
list(APPEND COMMON_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/chat-family-qwen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-family-deepseek.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-family-gpt-oss.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-family-gemma4.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-family-minimax.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-family-mistral.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-family-misc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-peg-mappers.cpp)
