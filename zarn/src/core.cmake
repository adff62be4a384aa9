# The tensor core: logging, types, half-precision conversion, contexts, tensors, graphs.
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/zarn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-backward.cpp
)

# The source revision reported by zarn_commit, fixed when the build is configured.
execute_process(
    COMMAND git rev-parse --short=9 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE ZARN_COMMIT_ID
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE ZARN_COMMIT_RESULT)
if(NOT ZARN_COMMIT_RESULT EQUAL 0 OR NOT ZARN_COMMIT_ID MATCHES "^[0-9a-f]+$")
    set(ZARN_COMMIT_ID "000000000")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/zarn.cpp PROPERTIES
    COMPILE_DEFINITIONS "ZARN_COMMIT=\"${ZARN_COMMIT_ID}\"")
