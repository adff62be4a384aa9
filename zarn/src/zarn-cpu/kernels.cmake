# CPU kernels: the portable forms always, the AVX2 and AVX-512 forms where the compiler (and, in a
# native build, the build machine) allows; ZARN_CPU_KERNELS_AVX2 / ZARN_CPU_KERNELS_AVX512 tell the choice
# and the tests which forms exist.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/quants.cpp
)

set(ZARN_CPU_AVX2_FLAGS -mavx2 -mfma -mf16c)
set(ZARN_CPU_AVX512_FLAGS -mavx2 -mfma -mf16c -mavx512f -mavx512bw -mavx512dq -mavx512vl -mavx512vnni)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # the AVX-512 intrinsic headers of GCC start results from undefined registers and warn about them
    list(APPEND ZARN_CPU_AVX512_FLAGS -Wno-maybe-uninitialized -Wno-uninitialized)
endif()

check_cxx_compiler_flag("-mavx2 -mfma -mf16c" ZARN_CPU_CXX_HAS_AVX2)
check_cxx_compiler_flag("-mavx512f -mavx512bw -mavx512dq -mavx512vl -mavx512vnni" ZARN_CPU_CXX_HAS_AVX512)

set(ZARN_CPU_WANT_AVX512 ${ZARN_CPU_CXX_HAS_AVX512})
if(ZARN_NATIVE AND ZARN_CPU_WANT_AVX512)
    # a native build keeps to what the build machine has
    set(CMAKE_REQUIRED_FLAGS "-march=native")
    check_cxx_source_compiles("
        #if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512DQ__) || !defined(__AVX512VL__) || !defined(__AVX512VNNI__)
        #error no avx512
        #endif
        int main() { return 0; }" ZARN_CPU_NATIVE_HAS_AVX512)
    unset(CMAKE_REQUIRED_FLAGS)
    set(ZARN_CPU_WANT_AVX512 ${ZARN_CPU_NATIVE_HAS_AVX512})
endif()

if(ZARN_CPU_CXX_HAS_AVX2)
    target_sources(zarn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/quants-avx2.cpp)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/quants-avx2.cpp PROPERTIES COMPILE_OPTIONS "${ZARN_CPU_AVX2_FLAGS}")
    target_compile_definitions(zarn PUBLIC ZARN_CPU_KERNELS_AVX2)
endif()
if(ZARN_CPU_CXX_HAS_AVX2 AND ZARN_CPU_WANT_AVX512)
    target_sources(zarn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/quants-avx512.cpp)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/quants-avx512.cpp PROPERTIES COMPILE_OPTIONS "${ZARN_CPU_AVX512_FLAGS}")
    target_compile_definitions(zarn PUBLIC ZARN_CPU_KERNELS_AVX512)
endif()

# Tiled matrix products
target_sources(zarn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sgemm/sgemm.cpp)
if(ZARN_CPU_CXX_HAS_AVX2)
    target_sources(zarn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sgemm/sgemm-avx2.cpp)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sgemm/sgemm-avx2.cpp PROPERTIES COMPILE_OPTIONS "${ZARN_CPU_AVX2_FLAGS}")
endif()
if(ZARN_CPU_CXX_HAS_AVX2 AND ZARN_CPU_WANT_AVX512)
    target_sources(zarn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sgemm/sgemm-avx512.cpp)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sgemm/sgemm-avx512.cpp PROPERTIES COMPILE_OPTIONS "${ZARN_CPU_AVX512_FLAGS}")
endif()
