# The quantizer and vomba-quantize: type choice without weights, runs over tiny models, the command line.
vomba_test(test-quantize-types
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-quantize-types.cpp ${VOMBA_QUANTIZE_LIB_SOURCES}
    LIBS vomba zarn)
