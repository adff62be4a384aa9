# The tokenizer and grammar fuzz corpora replayed; the fuzzers themselves run for a bounded time. They share
# the fuzz project's build folder with the other fuzzers, so they run alone.
vomba_test(test-hostile-corpus SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-hostile-corpus.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-hostile-corpus PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(test-hostile-corpus PRIVATE
    TOKENIZE_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-tokenize"
    GRAMMAR_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-grammar")

find_program(VOMBA_CLANG_CXX clang++)
if(VOMBA_CLANG_CXX)
    foreach(target tokenize grammar)
        add_test(NAME fuzz-${target}
                 COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run-fuzz.sh ${CMAKE_BINARY_DIR}/fuzz fuzz-${target}
                         ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-${target} 60)
        set_tests_properties(fuzz-${target} PROPERTIES LABELS fuzz TIMEOUT 1500 RUN_SERIAL TRUE)
    endforeach()
endif()
