# The measuring helper every bench program links.
find_library(VOMBA_OPENBLAS_LIB NAMES openblas)
if(NOT VOMBA_OPENBLAS_LIB)
    message(FATAL_ERROR "bench: OpenBLAS not found (Debian package libopenblas-dev; scripts/setup.sh installs it)")
endif()

add_library(bench-common STATIC ${CMAKE_CURRENT_LIST_DIR}/bench-common.cpp)
target_include_directories(bench-common PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# the CPU backend's choice of kernel forms, for the header
target_include_directories(bench-common PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
target_link_libraries(bench-common PUBLIC zarn ${VOMBA_OPENBLAS_LIB} Threads::Threads)
target_compile_definitions(bench-common PRIVATE BENCH_BUILD_TYPE="${CMAKE_BUILD_TYPE}")
