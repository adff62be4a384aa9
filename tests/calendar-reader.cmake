# The calendar reader's tests run the real program on calendar folders they make.
find_package(nlohmann_json 3 REQUIRED)
vomba_test(test-calendar-reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-calendar-reader.cpp
                                LIBS nlohmann_json::nlohmann_json)
add_dependencies(test-calendar-reader brannic-datewell)
target_compile_definitions(test-calendar-reader PRIVATE DATEWELL_EXE="$<TARGET_FILE:brannic-datewell>")
