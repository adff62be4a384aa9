# Speculative decoding: the n-gram drafts alone, then the driver and the draft model on the common fixture model.
vomba_test(test-common-ngram SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-ngram.cpp LIBS common)
vomba_test(test-common-speculative SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-speculative.cpp LIBS vomba-test-kit common)
target_include_directories(test-common-speculative PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/src)
