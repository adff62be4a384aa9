# CPU kernel forms: the portable forms always, each wide form's file with its own flags where cpu.cmake
# found the compiler (and, in a native build, the build machine) able.
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/quants.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sgemm/sgemm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repack.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repack-layouts.cpp
)
foreach(form avx2 avx512)
    string(TOUPPER ${form} FORM)
    if(ZARN_CPU_BUILD_${FORM})
        foreach(f vec-${form}.cpp quants-${form}.cpp sgemm/sgemm-${form}.cpp repack-${form}.cpp)
            target_sources(zarn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/${f})
            set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/${f} PROPERTIES COMPILE_OPTIONS "${ZARN_CPU_${FORM}_FLAGS}")
        endforeach()
    endif()
endforeach()
# the AVX-VNNI prompt tiles of the interleaved layouts
if(ZARN_CPU_BUILD_AVXVNNI)
    target_sources(zarn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/repack-avxvnni.cpp)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/repack-avxvnni.cpp PROPERTIES COMPILE_OPTIONS "${ZARN_CPU_AVXVNNI_FLAGS}")
endif()
# Under clang's sanitizers the array-bounds check makes the 256-bit prompt tiles' units (fixed-size arrays
# of registers indexed in unrolled loops) take over a quarter of an hour to compile, against about a
# minute without it; the address sanitizer still checks every access they make to memory.
if(VOMBA_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    foreach(f repack-avx2.cpp repack-avxvnni.cpp)
        set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/${f} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=bounds)
    endforeach()
endif()
# decode attention: the grouped kernel in both wide forms, the tiled path's products in the AVX2 one.
# The AVX2 file is scheduled for a generic processor: in a native build on Zen 3, GCC 12's model of that
# processor orders the grouped kernel's loads and multiply-adds so that it runs 12-19 % slower.
foreach(form avx2 avx512)
    string(TOUPPER ${form} FORM)
    if(ZARN_CPU_BUILD_${FORM})
        target_sources(zarn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/flash-attn-${form}.cpp)
        set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/flash-attn-${form}.cpp PROPERTIES COMPILE_OPTIONS "${ZARN_CPU_${FORM}_FLAGS}")
    endif()
endforeach()
if(ZARN_CPU_BUILD_AVX2)
    set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/flash-attn-avx2.cpp APPEND PROPERTY COMPILE_OPTIONS -mtune=generic)
endif()
