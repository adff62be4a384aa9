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
    ${CMAKE_CURRENT_LIST_DIR}/row-product.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ops.cpp
)

# The one probe of the wide kernel forms: their flags, and ZARN_CPU_BUILD_AVX2 / ZARN_CPU_BUILD_AVXVNNI /
# ZARN_CPU_BUILD_AVX512 for the forms this build has (kernels.cmake adds their files). One AVX-512 set,
# VNNI included; a native build keeps to what the build machine has. The definitions are public so the
# kernel tests see the same forms; nothing outside the tensor library reads them.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
set(ZARN_CPU_AVX2_FLAGS -mavx2 -mfma -mf16c)
set(ZARN_CPU_AVX512_FLAGS -mavx2 -mfma -mf16c -mavx512f -mavx512bw -mavx512dq -mavx512vl -mavx512vnni)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # the AVX-512 intrinsic headers of GCC start results from undefined registers and warn about them
    list(APPEND ZARN_CPU_AVX512_FLAGS -Wno-maybe-uninitialized -Wno-uninitialized)
endif()
check_cxx_compiler_flag("-mavx2 -mfma -mf16c" ZARN_CPU_CXX_HAS_AVX2)
check_cxx_compiler_flag("-mavx512f -mavx512bw -mavx512dq -mavx512vl -mavx512vnni" ZARN_CPU_CXX_HAS_AVX512)
# nor do the AVX-512 forms take the later AVX-512 sets a native build's processor may have: the forms
# run on every processor with the set above
set(ZARN_CPU_NO_LATER_AVX512 -mno-avx512vbmi -mno-avx512vbmi2 -mno-avx512ifma -mno-avx512bitalg
    -mno-avx512vpopcntdq -mno-avx512bf16 -mno-avx512fp16)
string(REPLACE ";" " " ZARN_CPU_NO_LATER_AVX512_TEXT "${ZARN_CPU_NO_LATER_AVX512}")
check_cxx_compiler_flag("${ZARN_CPU_NO_LATER_AVX512_TEXT}" ZARN_CPU_CXX_HAS_NO_LATER_AVX512)
if(ZARN_CPU_CXX_HAS_NO_LATER_AVX512)
    list(APPEND ZARN_CPU_AVX512_FLAGS ${ZARN_CPU_NO_LATER_AVX512})
endif()
# the AVX2 forms stay AVX2 code in a native build on an AVX-512 processor too (no EVEX registers or
# instructions), so that running them there measures what an AVX2 processor runs
check_cxx_compiler_flag("-mno-avx512f -mno-avxvnni" ZARN_CPU_CXX_HAS_NO_AVX512)
# the AVX-VNNI forms: AVX2 code with the VEX byte dot products, no AVX-512 either
set(ZARN_CPU_AVXVNNI_FLAGS -mavx2 -mfma -mf16c -mavxvnni)
check_cxx_compiler_flag("-mavx2 -mfma -mf16c -mavxvnni" ZARN_CPU_CXX_HAS_AVXVNNI)
if(ZARN_CPU_CXX_HAS_NO_AVX512)
    list(APPEND ZARN_CPU_AVX2_FLAGS -mno-avx512f -mno-avxvnni)
    list(APPEND ZARN_CPU_AVXVNNI_FLAGS -mno-avx512f)
endif()
set(ZARN_CPU_WANT_AVXVNNI ${ZARN_CPU_CXX_HAS_AVXVNNI})
if(ZARN_NATIVE AND ZARN_CPU_WANT_AVXVNNI)
    set(CMAKE_REQUIRED_FLAGS "-march=native")
    check_cxx_source_compiles("
        #ifndef __AVXVNNI__
        #error no avxvnni
        #endif
        int main() { return 0; }" ZARN_CPU_NATIVE_HAS_AVXVNNI)
    unset(CMAKE_REQUIRED_FLAGS)
    set(ZARN_CPU_WANT_AVXVNNI ${ZARN_CPU_NATIVE_HAS_AVXVNNI})
endif()
set(ZARN_CPU_WANT_AVX512 ${ZARN_CPU_CXX_HAS_AVX512})
if(ZARN_NATIVE AND ZARN_CPU_WANT_AVX512)
    set(CMAKE_REQUIRED_FLAGS "-march=native")
    check_cxx_source_compiles("
        #if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512DQ__) || !defined(__AVX512VL__) || !defined(__AVX512VNNI__)
        #error no avx512
        #endif
        int main() { return 0; }" ZARN_CPU_NATIVE_HAS_AVX512)
    unset(CMAKE_REQUIRED_FLAGS)
    set(ZARN_CPU_WANT_AVX512 ${ZARN_CPU_NATIVE_HAS_AVX512})
endif()
set(ZARN_CPU_BUILD_AVX2 ${ZARN_CPU_CXX_HAS_AVX2})
if(ZARN_CPU_CXX_HAS_AVX2 AND ZARN_CPU_WANT_AVX512)
    set(ZARN_CPU_BUILD_AVX512 ON)
else()
    set(ZARN_CPU_BUILD_AVX512 OFF)
endif()
if(ZARN_CPU_CXX_HAS_AVX2 AND ZARN_CPU_WANT_AVXVNNI)
    set(ZARN_CPU_BUILD_AVXVNNI ON)
else()
    set(ZARN_CPU_BUILD_AVXVNNI OFF)
endif()
if(ZARN_CPU_BUILD_AVX2)
    target_compile_definitions(zarn PUBLIC ZARN_CPU_BUILD_AVX2)
endif()
if(ZARN_CPU_BUILD_AVXVNNI)
    target_compile_definitions(zarn PUBLIC ZARN_CPU_BUILD_AVXVNNI)
endif()
if(ZARN_CPU_BUILD_AVX512)
    target_compile_definitions(zarn PUBLIC ZARN_CPU_BUILD_AVX512)
endif()
