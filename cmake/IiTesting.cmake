# Test registration. Every test program is a GoogleTest executable; the
# runner (scripts/run-tests.sh) reads tests.txt in each build directory and
# runs each program once, natively or under Wine, summing the cases.

# ii_add_test(<name> SOURCES <files...> [LIBS <targets...>])
function(ii_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
    if(II_WINDOWS)
        # The programs of a lane share a Wine prefix: each removes at its end
        # the certificates it left in the system stores (an object of its
        # own, which no static library would hand the linker).
        if(NOT TARGET ii_store_guard)
            add_library(ii_store_guard OBJECT ${PROJECT_SOURCE_DIR}/tests/pki/store_guard_win.cpp)
            target_link_libraries(ii_store_guard PUBLIC GTest::gtest crypt32 advapi32)
        endif()
        target_link_libraries(${name} PRIVATE ii_store_guard)
    endif()
    set_property(GLOBAL APPEND PROPERTY II_TEST_TARGETS ${name})
endfunction()

# ii_add_test_helper(<name> SOURCES <files...> [LIBS <targets...>])
# A program that tests start (a peer, a second process); built, never run
# by the runner itself. It lands beside the test programs.
function(ii_add_test_helper name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
endfunction()

function(ii_write_test_list)
    get_property(targets GLOBAL PROPERTY II_TEST_TARGETS)
    set(content "")
    foreach(t IN LISTS targets)
        string(APPEND content "$<TARGET_FILE:${t}>\n")
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tests.txt CONTENT "${content}")
endfunction()
