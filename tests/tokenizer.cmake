# The tokenizer tests reach the engine's internal headers (unicode, vocabulary) beside the public API.
vomba_test(test-tokenizer-unicode SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-tokenizer-unicode.cpp LIBS vomba)
target_include_directories(test-tokenizer-unicode PRIVATE ${CMAKE_SOURCE_DIR}/src)

vomba_test(test-tokenizer SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-tokenizer.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-tokenizer PRIVATE ${CMAKE_SOURCE_DIR}/src)
