# Wall time of parsing a streamed chat answer token by token against parsing it once, with a tool-call template.
if(TARGET vomba-server-lib)
    add_executable(stream-parse ${CMAKE_CURRENT_LIST_DIR}/stream-parse.cpp)
    target_include_directories(stream-parse PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures)
    target_link_libraries(stream-parse PRIVATE bench-common vomba-server-lib)
    add_test(NAME bench-stream-parse-quick COMMAND stream-parse --quick --threads 1)
endif()
