# The libFuzzer targets, for the fuzz project and for a clang sanitizer build of the main project. The
# includer gives VOMBA_ROOT, the targets zarn and vomba, fuzz-vocab-kit (the vocabulary fixtures) and
# fuzz-jinja-kit (the template engine with the common helpers it uses), and VOMBA_FUZZ_COVERAGE when it
# gives the coverage flags to chosen targets only.
add_executable(fuzz-vorf ${VOMBA_ROOT}/tests/fuzz/fuzz-vorf.cpp)
target_link_libraries(fuzz-vorf PRIVATE zarn)

# The engine's character map.
add_executable(fuzz-charsmap ${VOMBA_ROOT}/tests/fuzz/fuzz-charsmap.cpp)
target_include_directories(fuzz-charsmap PRIVATE ${VOMBA_ROOT}/src ${VOMBA_ROOT}/tests)
target_link_libraries(fuzz-charsmap PRIVATE fuzz-vocab-kit vomba)

# The template engine.
add_executable(fuzz-jinja ${VOMBA_ROOT}/tests/fuzz/fuzz-jinja.cpp)
target_link_libraries(fuzz-jinja PRIVATE fuzz-jinja-kit vomba Threads::Threads)

# The tokenizers of every vocabulary type, and the grammar parser with its matchers.
add_executable(fuzz-tokenize ${VOMBA_ROOT}/tests/fuzz/fuzz-tokenize.cpp)
target_include_directories(fuzz-tokenize PRIVATE ${VOMBA_ROOT}/src ${VOMBA_ROOT}/tests)
target_link_libraries(fuzz-tokenize PRIVATE fuzz-vocab-kit vomba)

add_executable(fuzz-grammar ${VOMBA_ROOT}/tests/fuzz/fuzz-grammar.cpp)
target_include_directories(fuzz-grammar PRIVATE ${VOMBA_ROOT}/src)
target_link_libraries(fuzz-grammar PRIVATE vomba)

foreach(t vorf charsmap jinja tokenize grammar)
    target_compile_options(fuzz-${t} PRIVATE ${VOMBA_FUZZ_COVERAGE})
    target_link_options(fuzz-${t} PRIVATE -fsanitize=fuzzer)
endforeach()
