# Model and projector files of the herdo model store: translated at load, refused when they cannot be.
vomba_test(test-foreign-store SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-foreign-store.cpp LIBS mtmd vomba-test-kit vomba zarn)
if(TARGET test-foreign-store)
    # the quantizer rewrites a foreign file into our conventions
    target_compile_definitions(test-foreign-store PRIVATE VOMBA_QUANTIZE_BIN="$<TARGET_FILE:vomba-quantize>")
    add_dependencies(test-foreign-store vomba-quantize)
endif()
