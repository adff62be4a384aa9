# WordPiece, unigram, RWKV, PLaMo2, whitespace and DNA k-mer tokenizers on fixture vocabularies; the tests reach
# the engine's internal headers beside the public API.
vomba_test(test-tokenizer-more SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-tokenizer-more.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-tokenizer-more PRIVATE ${CMAKE_SOURCE_DIR}/src)

# The character-map fuzz corpus replayed; the fuzzer itself run for a bounded time. It shares the fuzz project's
# build folder with the container fuzzer, so it runs alone.
vomba_test(test-charsmap-corpus SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-charsmap-corpus.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-charsmap-corpus PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(test-charsmap-corpus PRIVATE CHARSMAP_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-charsmap")

vomba_fuzz_test(charsmap RUN_SERIAL TIMEOUT 1500)
