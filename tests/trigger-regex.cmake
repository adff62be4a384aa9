vomba_test(test-trigger-regex
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-trigger-regex.cpp
    LIBS vomba zarn)
target_include_directories(test-trigger-regex PRIVATE ${CMAKE_SOURCE_DIR}/src)
