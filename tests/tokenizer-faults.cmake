# Cases where each vocabulary's own tokenizer gives other ids than a plain reading of the rules would,
# one named test per fault, on small fixture vocabularies.
vomba_test(test-tokenizer-faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-tokenizer-faults.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-tokenizer-faults PRIVATE ${CMAKE_SOURCE_DIR}/src)
