# Build number and revision from git when the tree is a checkout; fixed placeholders otherwise.
set(VOMBA_BUILD_NUMBER 0)
set(VOMBA_BUILD_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _count
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _count_rc)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _rev
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rev_rc)
    if(_count_rc EQUAL 0 AND _count MATCHES "^[0-9]+$")
        set(VOMBA_BUILD_NUMBER ${_count})
    endif()
    if(_rev_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
        set(VOMBA_BUILD_COMMIT ${_rev})
    endif()
endif()
set(VOMBA_BUILD_COMPILER "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
set(VOMBA_BUILD_TARGET "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build-info.cpp.in ${CMAKE_BINARY_DIR}/common/build-info.cpp @ONLY)
list(APPEND COMMON_SOURCES ${CMAKE_BINARY_DIR}/common/build-info.cpp)
