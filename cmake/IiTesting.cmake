# Test registration. Every test program is a GoogleTest executable; the
# runner (scripts/run-tests.sh) reads tests.txt in each build directory and
# runs each program once, natively or under Wine, summing the cases.

# ii_add_test(<name> SOURCES <files...> [LIBS <targets...>])
function(ii_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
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

# ii_add_fuzz(<name> SOURCES <files...> CORPUS <dir> [LIBS <targets...>])
# A fuzz target: the sources define LLVMFuzzerTestOneInput. With II_FUZZ
# (clang, `make fuzz`) it becomes a libFuzzer program; in the native test
# build it becomes a test that replays the seed corpus, so `make test`
# runs every seed under the sanitizers.
function(ii_add_fuzz name)
    cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    if(II_FUZZ)
        add_executable(${name} ${F_SOURCES})
        target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${name} PRIVATE ${F_LIBS})
        set_property(GLOBAL APPEND PROPERTY II_FUZZ_TARGETS "${name}|${F_CORPUS}")
    elseif(NOT II_WINDOWS)
        ii_add_test(${name}_replay SOURCES ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay.cpp LIBS ${F_LIBS})
        target_compile_definitions(${name}_replay PRIVATE II_FUZZ_CORPUS="${F_CORPUS}")
    endif()
endfunction()

function(ii_write_fuzz_list)
    get_property(targets GLOBAL PROPERTY II_FUZZ_TARGETS)
    set(content "")
    foreach(t IN LISTS targets)
        string(REPLACE "|" ";" parts "${t}")
        list(GET parts 0 n)
        list(GET parts 1 c)
        string(APPEND content "$<TARGET_FILE:${n}> ${c}\n")
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz.txt CONTENT "${content}")
endfunction()
