# The template engine: unit tests, the render program the file tests use, and the fuzzer run.
add_executable(jinja-render ${CMAKE_CURRENT_LIST_DIR}/jinja-render.cpp)
target_link_libraries(jinja-render PRIVATE common)

vomba_test(test-jinja
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-jinja-syntax.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-jinja-values.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-jinja-runtime.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-jinja-builtins.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-jinja-caps.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test-jinja-hostile.cpp
    LIBS common)

foreach(case chatml error)
    add_test(NAME jinja-render-${case}
             COMMAND ${CMAKE_COMMAND} -DRENDER=$<TARGET_FILE:jinja-render>
                     -DTPL=${CMAKE_CURRENT_LIST_DIR}/fixtures/jinja/${case}.jinja
                     -DCTX=${CMAKE_CURRENT_LIST_DIR}/fixtures/jinja/${case}.json
                     -DWANT=${CMAKE_CURRENT_LIST_DIR}/fixtures/jinja/${case}.want
                     -P ${CMAKE_CURRENT_LIST_DIR}/fixtures/jinja/compare-render.cmake-script)
endforeach()

# The fuzzer over lexer, parser, rendering and probing, for a bounded time; it shares the fuzz project's
# build folder with the other fuzzers, so it runs alone.
vomba_fuzz_test(jinja RUN_SERIAL TIMEOUT 1500)
