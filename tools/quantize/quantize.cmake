# vomba-quantize: the command line, the type table and the importance-matrix reader over the engine's quantizer.
set(VOMBA_QUANTIZE_LIB_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/quantize-types.cpp
    ${CMAKE_CURRENT_LIST_DIR}/imatrix.cpp
    CACHE INTERNAL "the tool's sources beside its main, also built into its tests")

add_executable(vomba-quantize ${VOMBA_QUANTIZE_LIB_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/quantize.cpp)
target_link_libraries(vomba-quantize PRIVATE common vomba Threads::Threads)
install(TARGETS vomba-quantize RUNTIME DESTINATION bin)
