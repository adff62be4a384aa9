vomba_test(test-grammar-parser
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-grammar-parser.cpp
    LIBS vomba zarn)
target_include_directories(test-grammar-parser PRIVATE ${CMAKE_SOURCE_DIR}/src)
