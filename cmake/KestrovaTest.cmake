find_package(GTest REQUIRED)
include(GoogleTest)

# kestrova_add_test(name SOURCES a.cpp b.cpp LIBS lib1 lib2)
# One test executable, its cases registered with ctest one by one. Tests run on
# the offscreen platform so that no display is needed.
function(kestrova_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KESTROVA_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
               TIMEOUT 120)
endfunction()
