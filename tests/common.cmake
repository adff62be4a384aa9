# The common layer: logger, text, file and UTF-8 helpers.
vomba_test(test-common-log SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-log.cpp LIBS common)
target_include_directories(test-common-log PRIVATE ${CMAKE_CURRENT_LIST_DIR})
vomba_test(test-common-strings SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-strings.cpp LIBS common)
vomba_test(test-common-utils SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-utils.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/common-fixture.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/fixtures/tiny-model.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp LIBS common)
target_include_directories(test-common-utils PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/src)
