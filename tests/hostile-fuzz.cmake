# The tokenizer and grammar fuzz corpora replayed; the fuzzers themselves run for a bounded time. They share
# the fuzz project's build folder with the other fuzzers, so they run alone.
vomba_test(test-hostile-corpus SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-corpus.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-hostile-corpus PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(test-hostile-corpus PRIVATE
    TOKENIZE_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-tokenize"
    GRAMMAR_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-grammar")

vomba_fuzz_test(tokenize RUN_SERIAL TIMEOUT 1500)
vomba_fuzz_test(grammar RUN_SERIAL TIMEOUT 1500)
