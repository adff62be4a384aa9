# The common layer: logger, text, file and UTF-8 helpers.
vomba_test(test-common-log SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-log.cpp LIBS common)
target_include_directories(test-common-log PRIVATE ${CMAKE_CURRENT_LIST_DIR})
vomba_test(test-common-strings SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-strings.cpp LIBS common)
