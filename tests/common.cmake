# The common layer: logger, text, file and UTF-8 helpers.
vomba_test(test-common-log SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-log.cpp LIBS common)
target_include_directories(test-common-log PRIVATE ${CMAKE_CURRENT_LIST_DIR})
vomba_test(test-common-strings SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-strings.cpp LIBS common)
vomba_test(test-common-utils SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-utils.cpp
           ${CMAKE_CURRENT_LIST_DIR}/test-common-subproc.cpp LIBS vomba-test-kit common)
target_include_directories(test-common-utils PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/src)
# The option table and the parser.
vomba_test(test-common-arg SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-arg.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/test-common-arg-server.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/test-common-arg-options.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/test-common-arg-usage.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/test-common-preset.cpp LIBS common)
# The per-slot sampler and the reasoning budget on the common fixture model.
vomba_test(test-common-sampling SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-sampling.cpp LIBS vomba-test-kit common)
target_include_directories(test-common-sampling PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/src)
# Model and context initialisation, the memory projection and the fit on fixture models.
vomba_test(test-common-init SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-init.cpp LIBS vomba-test-kit common)
target_include_directories(test-common-init PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/src)
vomba_test(test-common-fit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-fit.cpp LIBS vomba-test-kit common)
target_include_directories(test-common-fit PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/zarn/src)
# Model sources, downloads and the hub cache, against hub and registry stand-ins on 127.0.0.1.
vomba_test(test-common-download SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-download.cpp
           LIBS common PkgConfig::CPPHTTPLIB)
vomba_test(test-common-fit-devices SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-common-fit-devices.cpp LIBS vomba-test-kit common)
target_include_directories(test-common-fit-devices PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/zarn/src)
