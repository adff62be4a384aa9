# The container format: reader, context, writer; the fuzz corpus replayed; the fuzzer run for a bounded time.
vomba_test(test-vorf SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-vorf.cpp LIBS zarn)

vomba_test(test-vorf-corpus SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-vorf-corpus.cpp LIBS zarn)
target_compile_definitions(test-vorf-corpus PRIVATE VORF_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-vorf")

find_program(VOMBA_CLANG_CXX clang++)
if(VOMBA_CLANG_CXX)
    add_test(NAME fuzz-vorf
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run-fuzz.sh ${CMAKE_BINARY_DIR}/fuzz fuzz-vorf
                     ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-vorf 60)
    set_tests_properties(fuzz-vorf PROPERTIES LABELS fuzz TIMEOUT 900)
endif()
