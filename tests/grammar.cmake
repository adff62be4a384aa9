vomba_test(test-grammar-parser
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-grammar-parser.cpp
    LIBS vomba zarn)
target_include_directories(test-grammar-parser PRIVATE ${CMAKE_SOURCE_DIR}/src)

vomba_test(test-grammar-matcher
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-grammar-matcher.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-grammar-matcher PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)

vomba_test(test-grammar-sampler
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-grammar-sampler.cpp
    LIBS vomba-test-kit vomba zarn)
target_include_directories(test-grammar-sampler PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
