# Hand-written template families: detection, rendering, saved parsers and their grammars in the engine.
vomba_test(test-chat-families SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-chat-families.cpp LIBS common vomba zarn)
target_include_directories(test-chat-families PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/common)
