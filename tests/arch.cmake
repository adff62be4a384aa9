# Every architecture as a row against the scalar reference of the fixture kit.
vomba_test(test-arch-table
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-arch-table.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-dense2.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-dense3.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-dense4.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-dense5.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-draft.cpp
    LIBS vomba-test-kit vomba zarn)
