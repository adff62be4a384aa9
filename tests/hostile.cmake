# Hostile-input tables: each row runs in a forked child bounded in time and memory.
vomba_test(test-hostile-sampling SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-sampling.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-hostile-sampling PRIVATE ${CMAKE_SOURCE_DIR}/src)

vomba_test(test-hostile-tokenize SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-tokenize.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-hostile-tokenize PRIVATE ${CMAKE_SOURCE_DIR}/src)

# Its rows run forked children under an address-space limit: BLAS library threads started in such a child
# can fail to start, and the library then ends the child (a failed row that tests nothing of ours).
vomba_test(test-hostile-context SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-context.cpp
    LIBS vomba-test-kit vomba zarn ENV "OPENBLAS_NUM_THREADS=1")
target_include_directories(test-hostile-context PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR}/fixtures)

vomba_test(test-hostile-calls SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-calls.cpp LIBS vomba)
