vomba_test(test-quants
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-quants-formats.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-quants-accuracy.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-quants-chunk.cpp
    LIBS zarn)
target_include_directories(test-quants PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
