# WordPiece, unigram, RWKV, PLaMo2, whitespace and DNA k-mer tokenizers on fixture vocabularies; the tests reach
# the engine's internal headers beside the public API.
vomba_test(test-tokenizer-more SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-tokenizer-more.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-tokenizer-more PRIVATE ${CMAKE_SOURCE_DIR}/src)

# The character-map fuzz corpus replayed; the fuzzer itself run for a bounded time. It shares the fuzz project's
# build folder with the container fuzzer, so it runs alone.
vomba_test(test-charsmap-corpus SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-charsmap-corpus.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-charsmap-corpus PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(test-charsmap-corpus PRIVATE CHARSMAP_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-charsmap")

find_program(VOMBA_CLANG_CXX clang++)
if(VOMBA_CLANG_CXX)
    add_test(NAME fuzz-charsmap
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run-fuzz.sh ${CMAKE_BINARY_DIR}/fuzz fuzz-charsmap
                     ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-charsmap 60)
    set_tests_properties(fuzz-charsmap PROPERTIES LABELS fuzz TIMEOUT 1500 RUN_SERIAL TRUE)
endif()
