# Not in CTest: it writes and runs a model of about 1B parameters.
add_executable(generate ${CMAKE_CURRENT_LIST_DIR}/generate.cpp)
target_include_directories(generate PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/zarn/src)
target_link_libraries(generate PRIVATE vomba-test-kit bench-common vomba zarn)
