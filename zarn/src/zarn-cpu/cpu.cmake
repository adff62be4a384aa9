# CPU backend runtime: backend, device and registry, threadpool, planner and compute loop, type traits,
# vector kernels, the matrix driver and the operator dispatch.
target_compile_definitions(zarn PRIVATE ZARN_USE_CPU)
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/zarn-cpu.cpp
    ${CMAKE_CURRENT_LIST_DIR}/threadpool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/compute.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu-features.cpp
    ${CMAKE_CURRENT_LIST_DIR}/traits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mul-mat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ops.cpp
)

# Wide forms of the row kernels, each file built with its own instruction set.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag("-mavx2 -mfma -mf16c" ZARN_CXX_HAS_AVX2)
check_cxx_compiler_flag("-mavx512f -mavx512bw -mavx512dq -mavx512vl" ZARN_CXX_HAS_AVX512)
if(ZARN_CXX_HAS_AVX2)
    target_sources(zarn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vec-avx2.cpp)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vec-avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
    target_compile_definitions(zarn PRIVATE ZARN_CPU_BUILD_AVX2)
    if(ZARN_CXX_HAS_AVX512)
        target_sources(zarn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vec-avx512.cpp)
        set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vec-avx512.cpp PROPERTIES
            COMPILE_OPTIONS "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl")
        target_compile_definitions(zarn PRIVATE ZARN_CPU_BUILD_AVX512)
    endif()
endif()
