# The quantizer and vomba-quantize: type choice without weights, runs over tiny models, the command line.
vomba_test(test-quantize-types
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-quantize-types.cpp ${VOMBA_QUANTIZE_LIB_SOURCES}
    LIBS common vomba zarn)

vomba_test(test-quantize-run
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-quantize-run.cpp
    LIBS vomba-test-kit common vomba zarn)

vomba_test(test-quantize-cli
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-quantize-cli.cpp
            ${VOMBA_QUANTIZE_LIB_SOURCES}
    LIBS vomba-test-kit common vomba zarn)
target_compile_definitions(test-quantize-cli PRIVATE VOMBA_QUANTIZE_BIN="$<TARGET_FILE:vomba-quantize>")
add_dependencies(test-quantize-cli vomba-quantize)
