# Model downloads and the local hub cache; the transfers go through cpp-httplib.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
list(APPEND COMMON_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/download.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download-http.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download-cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download-names.cpp)
