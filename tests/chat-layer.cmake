# The chat layer of the common library: messages, differences and spans; templates, rendering, output
# parsing, the chat PEG builder and mapper (on the common fixture model where a vocabulary is needed).
vomba_test(test-chat-layer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-chat-msg.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-chat-render.cpp
    LIBS vomba-test-kit common)
target_include_directories(test-chat-layer PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/src)
