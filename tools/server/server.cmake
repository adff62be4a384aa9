# vomba-server: the server library (everything but the entry) and the program over it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json REQUIRED)

add_library(vomba-server-lib STATIC
    ${CMAKE_CURRENT_LIST_DIR}/server-common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-dialect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-task.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-http.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-context-batch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-slot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-routes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-schema.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-speculative.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-models.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-models-routes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-models-forward.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-models-child.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-tools.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-tools-io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-tools-builtin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-tools-edit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-mcp.cpp)
target_include_directories(vomba-server-lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# the engine's bounded-time matcher, for the patterns clients give the grep tool
target_include_directories(vomba-server-lib PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vomba-server-lib PUBLIC common vomba mtmd nlohmann_json::nlohmann_json PkgConfig::CPPHTTPLIB
                                              Threads::Threads)

add_executable(vomba-server ${CMAKE_CURRENT_LIST_DIR}/server.cpp)
target_link_libraries(vomba-server PRIVATE vomba-server-lib)
install(TARGETS vomba-server RUNTIME DESTINATION bin)
