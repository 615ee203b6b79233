# Recipes for the deliverables' binaries (Windows builds only).
#
# ii_add_dll(<target>
#     NAME <base>            file name without ".dll" in the x86 build
#     [NAME_X64 <base>]      file name in the x64 build (default: NAME)
#     DESCRIPTION <text>     FileDescription of the version resource
#     DEF <file>             export definition file; "<arch>" in the name
#                            stands for x86 or x64 (vantrel_<arch>.def)
#     SOURCES <files...>     sources, resource scripts included
#     [LIBS <targets...>]    linked privately
#     [ARCH x86|x64]         build for that target only (default: both)
#     [KILL_AT]              stdcall exports keep the names of the .def
#                            file (no @n decoration)
#     [NO_VERSION]           no version resource (stand-ins that imitate a
#                            library that is not ours)
#     [FILE_VERSION a.b.c.d] the file's own version (default: the
#                            project's, II_VERSION)
#     [VERSION_VALUES <name=value>...]  further string values of the
#                            version resource, for example a browser
#                            plug-in's "MIMEType=application/x-y"
#     [VERSION_BLOCK <hex>]) language and code page of the string block
#                            (default 040904b0: US English, Unicode)
#   Makes a SHARED library named <base>.dll (no "lib" prefix) with the
#   export file, a version resource that names the file
#   (OriginalFilename <base>.dll, InternalName NAME), the C and C++
#   runtimes linked statically, and the project root on the include path.
#   In a build for the other architecture (ARCH) it makes nothing and sets
#   <target>_SKIPPED in the caller's scope.
#
#   The provider library, for example, would read:
#     ii_add_dll(vantrel NAME Vantrel NAME_X64 Vantrel_64
#         DESCRIPTION "Vantrel cryptographic service provider"
#         DEF vantrel_<arch>.def SOURCES vantrel_main.cpp LIBS vantrel_lib)
#
# ii_add_exe(<target>
#     NAME <base> [NAME_X64 <base>] DESCRIPTION <text> SOURCES <files...>
#     [LIBS <targets...>] [ARCH x86|x64] [GUI] [UNICODE] [EXCLUDE_FROM_ALL]
#     [NO_VERSION])
#   The same for a program <base>.exe: GUI makes a Windows-subsystem
#   program, UNICODE an entry point wmain/wWinMain (-municode).

set(II_VERSION 4.0.0.1)

function(_ii_binary kind target)
    cmake_parse_arguments(B "KILL_AT;NO_VERSION;GUI;UNICODE;EXCLUDE_FROM_ALL"
        "NAME;NAME_X64;DESCRIPTION;DEF;ARCH;FILE_VERSION;VERSION_BLOCK"
        "SOURCES;LIBS;VERSION_VALUES" ${ARGN})
    if(NOT II_WINDOWS)
        message(FATAL_ERROR "${target}: Windows binaries are made in the x86 and x64 builds only")
    endif()
    if(NOT B_NAME OR NOT B_SOURCES)
        message(FATAL_ERROR "${target}: NAME and SOURCES are required")
    endif()
    if(NOT B_DESCRIPTION AND NOT B_NO_VERSION)
        message(FATAL_ERROR "${target}: DESCRIPTION is required (or NO_VERSION)")
    endif()
    if(B_ARCH AND NOT B_ARCH STREQUAL II_ARCH)
        set(${target}_SKIPPED ON PARENT_SCOPE)
        return()
    endif()
    set(base ${B_NAME})
    if(II_ARCH STREQUAL "x64" AND B_NAME_X64)
        set(base ${B_NAME_X64})
    endif()
    set(sources ${B_SOURCES})
    if(kind STREQUAL "dll")
        if(NOT B_DEF)
            message(FATAL_ERROR "${target}: DEF is required")
        endif()
        string(REPLACE "<arch>" "${II_ARCH}" def "${B_DEF}")
        if(NOT IS_ABSOLUTE "${def}")
            set(def ${CMAKE_CURRENT_SOURCE_DIR}/${def})
        endif()
        list(APPEND sources ${def})
        set(suffix .dll)
        set(II_VER_FILE_TYPE VFT_DLL)
    else()
        set(suffix .exe)
        set(II_VER_FILE_TYPE VFT_APP)
    endif()
    if(NOT B_NO_VERSION)
        set(II_VER_FILE_NAME ${base}${suffix})
        set(II_VER_INTERNAL_NAME ${B_NAME})
        set(II_VER_DESCRIPTION "${B_DESCRIPTION}")
        set(II_VER_FILE_VERSION ${II_VERSION})
        if(B_FILE_VERSION)
            if(NOT B_FILE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
                message(FATAL_ERROR "${target}: FILE_VERSION must read a.b.c.d")
            endif()
            set(II_VER_FILE_VERSION ${B_FILE_VERSION})
        endif()
        string(REPLACE "." "," II_VER_COMMAS "${II_VER_FILE_VERSION}")
        string(REPLACE "." "," II_VER_PRODUCT_COMMAS "${II_VERSION}")
        set(II_VER_BLOCK 040904b0)
        if(B_VERSION_BLOCK)
            if(NOT B_VERSION_BLOCK MATCHES "^[0-9a-fA-F]+$")
                message(FATAL_ERROR "${target}: VERSION_BLOCK must be 8 hex digits")
            endif()
            string(LENGTH "${B_VERSION_BLOCK}" block_len)
            if(NOT block_len EQUAL 8)
                message(FATAL_ERROR "${target}: VERSION_BLOCK must be 8 hex digits")
            endif()
            set(II_VER_BLOCK ${B_VERSION_BLOCK})
        endif()
        string(SUBSTRING "${II_VER_BLOCK}" 0 4 lang_hex)
        string(SUBSTRING "${II_VER_BLOCK}" 4 4 cp_hex)
        set(II_VER_TRANSLATION "0x${lang_hex}, 0x${cp_hex}")
        set(II_VER_EXTRA "")
        foreach(pair IN LISTS B_VERSION_VALUES)
            if(NOT pair MATCHES "^([A-Za-z]+)=(.*)$")
                message(FATAL_ERROR "${target}: VERSION_VALUES entries read name=value")
            endif()
            set(name "${CMAKE_MATCH_1}")
            set(value "${CMAKE_MATCH_2}")
            if(value MATCHES "[\"\\\\]")
                message(FATAL_ERROR "${target}: no quote or backslash in a version value")
            endif()
            string(APPEND II_VER_EXTRA "            VALUE \"${name}\", \"${value}\\0\"\n")
        endforeach()
        set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
        list(APPEND sources ${rc})
    endif()
    if(kind STREQUAL "dll")
        add_library(${target} SHARED ${sources})
    else()
        set(flags "")
        if(B_GUI)
            list(APPEND flags WIN32)
        endif()
        if(B_EXCLUDE_FROM_ALL)
            list(APPEND flags EXCLUDE_FROM_ALL)
        endif()
        add_executable(${target} ${flags} ${sources})
        if(B_UNICODE)
            target_link_options(${target} PRIVATE -municode)
        endif()
    endif()
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${base} PREFIX "")
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${B_LIBS})
    # The runtimes travel inside the binary: no libgcc, libstdc++ or
    # winpthread DLL has to sit beside it.
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
    if(B_KILL_AT)
        target_link_options(${target} PRIVATE -Wl,--kill-at)
    endif()
endfunction()

function(ii_add_dll target)
    _ii_binary(dll ${target} ${ARGN})
    if(${target}_SKIPPED)
        set(${target}_SKIPPED ON PARENT_SCOPE)
    endif()
endfunction()

function(ii_add_exe target)
    _ii_binary(exe ${target} ${ARGN})
    if(${target}_SKIPPED)
        set(${target}_SKIPPED ON PARENT_SCOPE)
    endif()
endfunction()
