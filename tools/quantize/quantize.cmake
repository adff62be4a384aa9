# vomba-quantize: the command line, the type table and the importance-matrix reader over the engine's quantizer.
execute_process(
    COMMAND git rev-list --count HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE VOMBA_BUILD_NUMBER_VALUE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE VOMBA_BUILD_NUMBER_RESULT)
if(NOT VOMBA_BUILD_NUMBER_RESULT EQUAL 0 OR NOT VOMBA_BUILD_NUMBER_VALUE MATCHES "^[0-9]+$")
    set(VOMBA_BUILD_NUMBER_VALUE 0)
endif()

set(VOMBA_QUANTIZE_LIB_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/quantize-types.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quantize-common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/imatrix.cpp
    CACHE INTERNAL "the tool's sources beside its main, also built into its tests")

add_executable(vomba-quantize ${VOMBA_QUANTIZE_LIB_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/quantize.cpp)
target_link_libraries(vomba-quantize PRIVATE common vomba Threads::Threads)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/quantize-common.cpp PROPERTIES COMPILE_DEFINITIONS
    "VOMBA_BUILD_NUMBER=${VOMBA_BUILD_NUMBER_VALUE};VOMBA_BUILD_COMPILER=\"${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\";VOMBA_BUILD_TARGET=\"${CMAKE_SYSTEM_PROCESSOR}-${CMAKE_SYSTEM_NAME}\"")
install(TARGETS vomba-quantize RUNTIME DESTINATION bin)
