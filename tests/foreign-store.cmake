# Model and projector files of the herdo model store: translated at load, refused when they cannot be.
vomba_test(test-foreign-store SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-foreign-store.cpp LIBS mtmd vomba-test-kit vomba zarn)
