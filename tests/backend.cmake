# Loadable backend libraries for the registry tests, kept in their own folder so that nothing finds
# them beside the test programs.
set(ZARN_TEST_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/plugins)
function(zarn_test_plugin target name api_version score)
    add_library(${target} MODULE ${CMAKE_CURRENT_LIST_DIR}/fixtures/backend-plugin.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/zarn/include ${CMAKE_SOURCE_DIR}/zarn/src)
    target_compile_definitions(${target} PRIVATE PLUGIN_NAME="${name}" PLUGIN_API_VERSION=${api_version})
    if(NOT score STREQUAL "")
        target_compile_definitions(${target} PRIVATE PLUGIN_SCORE=${score})
    endif()
    set_target_properties(${target} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${ZARN_TEST_PLUGIN_DIR})
endfunction()
zarn_test_plugin(zarn-fixture-good     "FIXGOOD" 2 "")
zarn_test_plugin(zarn-fixture-badapi   "FIXBAD"  3 "")
zarn_test_plugin(zarn-fixture-score5   "FIXS5"   2 5)
zarn_test_plugin(zarn-fixture-score10  "FIXS10"  2 10)
zarn_test_plugin(zarn-fixture-score0   "FIXS0"   2 0)

vomba_test(test-backend
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/test-backend.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-backend-reg.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-backend-graph-copy.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-backend-meta.cpp
    LIBS zarn)
target_include_directories(test-backend PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
target_compile_definitions(test-backend PRIVATE ZARN_TEST_PLUGIN_DIR="${ZARN_TEST_PLUGIN_DIR}")
add_dependencies(test-backend zarn-fixture-good zarn-fixture-badapi zarn-fixture-score5 zarn-fixture-score10 zarn-fixture-score0)

vomba_test(test-alloc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-alloc.cpp LIBS zarn)
target_include_directories(test-alloc PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)

vomba_test(test-sched SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-sched.cpp LIBS zarn LABELS tsan)
target_include_directories(test-sched PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)

vomba_test(test-blas SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-blas.cpp LIBS zarn)
target_include_directories(test-blas PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
