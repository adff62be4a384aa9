# Hostile-input tables: each row runs in a forked child bounded in time and memory.
vomba_test(test-hostile-sampling SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-sampling.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp LIBS vomba)
target_include_directories(test-hostile-sampling PRIVATE ${CMAKE_SOURCE_DIR}/src)

vomba_test(test-hostile-tokenize SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-tokenize.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp LIBS vomba)
target_include_directories(test-hostile-tokenize PRIVATE ${CMAKE_SOURCE_DIR}/src)

vomba_test(test-hostile-context SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-context.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/context-fixture.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/tiny-model.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/reference-forward.cpp
    LIBS vomba zarn)
target_include_directories(test-hostile-context PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR}/fixtures)

vomba_test(test-hostile-calls SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-calls.cpp LIBS vomba)
