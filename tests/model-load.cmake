vomba_test(test-model-load
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-model-load.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-model-load PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src)
