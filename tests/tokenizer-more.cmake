# WordPiece, unigram, RWKV, PLaMo2, whitespace and DNA k-mer tokenizers on fixture vocabularies; the tests reach
# the engine's internal headers beside the public API.
vomba_test(test-tokenizer-more SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-tokenizer-more.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp LIBS vomba)
target_include_directories(test-tokenizer-more PRIVATE ${CMAKE_SOURCE_DIR}/src)
