vomba_test(test-ops-arith  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-ops-arith.cpp  LIBS zarn)
vomba_test(test-ops-reduce SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-ops-reduce.cpp LIBS zarn)
vomba_test(test-ops-layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-ops-layout.cpp LIBS zarn)
vomba_test(test-ops-matmul SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-ops-matmul.cpp LIBS zarn)
