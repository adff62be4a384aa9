# Hostile-input tables: each row runs in a forked child bounded in time and memory.
vomba_test(test-hostile-sampling SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-sampling.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp LIBS vomba)
target_include_directories(test-hostile-sampling PRIVATE ${CMAKE_SOURCE_DIR}/src)
