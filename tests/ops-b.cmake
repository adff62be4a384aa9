vomba_test(test-ops-norm   SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-ops-norm.cpp   LIBS zarn)
vomba_test(test-ops-conv   SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-ops-conv.cpp   LIBS zarn)
vomba_test(test-ops-attn   SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-ops-attn.cpp   LIBS zarn)
vomba_test(test-ops-custom SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-ops-custom.cpp LIBS zarn)
