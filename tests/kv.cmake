vomba_test(test-batch
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-batch.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp
    LIBS vomba zarn)
target_include_directories(test-batch PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src)
