# brannic-datewell stands alone: it links nothing of the engine, only libical for the iCalendar files.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBICAL REQUIRED IMPORTED_TARGET libical)
find_package(nlohmann_json 3 REQUIRED)

add_executable(brannic-datewell
    ${CMAKE_CURRENT_LIST_DIR}/main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/datewell-core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/datewell-ics.cpp)
target_link_libraries(brannic-datewell PRIVATE PkgConfig::LIBICAL nlohmann_json::nlohmann_json)
