# The chat layer: messages, templates, rendering, output parsing and the chat PEG parsers.
list(APPEND COMMON_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/chat-msg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-diff.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-template.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-specialized.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-peg-parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-peg-tools.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-diff-analyzer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-auto-analysis.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat-auto-parser-generator.cpp)
