# Speculative decoding: the n-gram drafts alone, then the driver and the draft model on the common fixture model.
vomba_test(test-common-ngram SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-ngram.cpp LIBS common)
vomba_test(test-common-speculative SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-speculative.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/common-fixture.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/fixtures/tiny-model.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/fixtures/reference-forward.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp LIBS common)
target_include_directories(test-common-speculative PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/src)
