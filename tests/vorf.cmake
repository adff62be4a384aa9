# The container format: reader, context, writer; the fuzz corpus replayed; the fuzzer run for a bounded time.
vomba_test(test-vorf SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-vorf.cpp LIBS zarn)

vomba_test(test-vorf-corpus SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-vorf-corpus.cpp LIBS zarn)
target_compile_definitions(test-vorf-corpus PRIVATE VORF_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus-vorf")

vomba_fuzz_test(vorf TIMEOUT 900)
