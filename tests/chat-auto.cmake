# Learning a template's output syntax and the parsers, grammars and triggers generated from it; grammars
# are checked in the engine's grammar parser and matcher.
vomba_test(test-chat-auto-parser SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-chat-auto-parser.cpp LIBS common vomba zarn)
target_include_directories(test-chat-auto-parser PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/common)
