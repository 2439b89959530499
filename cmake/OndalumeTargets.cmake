# Shared compile settings and the "engines stay Qt-free" check.

add_library(ondalume_warnings INTERFACE)
target_compile_options(ondalume_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    $<$<BOOL:${ONDALUME_WERROR}>:-Werror>)

# ONDALUME_SANITIZE names the sanitizers every target is built with: "address;undefined" (the
# asan preset) or "thread" (the tsan preset); ON still means address and undefined. The presets
# build with gcc 12, the compiler every other build uses: its ASan, UBSan and TSan run this
# program (Qt, OpenSSL, Xlib, asio) as they are, and a finding then comes from the same code
# generation that ships. clang 14 stays for the libFuzzer targets only.
if(ONDALUME_SANITIZE)
    set(_sanitizers ${ONDALUME_SANITIZE})
    if(_sanitizers STREQUAL "ON" OR _sanitizers STREQUAL "TRUE" OR _sanitizers STREQUAL "1")
        set(_sanitizers address undefined)
    endif()
    foreach(_s IN LISTS _sanitizers)
        if(NOT _s MATCHES "^(address|undefined|thread|leak)$")
            message(FATAL_ERROR "ONDALUME_SANITIZE: unknown sanitizer '${_s}'")
        endif()
    endforeach()
    if("thread" IN_LIST _sanitizers AND ("address" IN_LIST _sanitizers OR "leak" IN_LIST _sanitizers))
        message(FATAL_ERROR "ONDALUME_SANITIZE: thread cannot be combined with address or leak")
    endif()
    # The sanitizer presets write reports here (log_path), those of the programs a test starts too.
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/sanitizer-reports")
    list(JOIN _sanitizers "," _sanitize_flag)
    add_compile_options(-fsanitize=${_sanitize_flag} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${_sanitize_flag})
    if("undefined" IN_LIST _sanitizers)
        # A finding ends the program, so the test that met it fails.
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
    if("thread" IN_LIST _sanitizers)
        set(ONDALUME_TSAN ON)
    endif()
    if("thread" IN_LIST _sanitizers AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # gcc names every std::atomic_thread_fence it cannot see through; libstdc++'s shared_ptr
        # and std::stop_token use them, and TSan models their atomics anyway.
        add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-tsan>)
    endif()
endif()

# Sanitized programs run 2-15 times slower: the sanitizer presets stretch every test's time
# limit by this factor, the tests themselves stay as they are.
set(ONDALUME_TEST_TIMEOUT_FACTOR 1 CACHE STRING "Multiplier for every test's time limit")

set_property(GLOBAL PROPERTY ONDALUME_QT_FREE_TARGETS "")

# ondalume_library(NAME <target> SOURCES ... [DEPS ...] [QT])
# One library per folder; without QT it is registered as Qt-free and checked at the end of
# configuring.
function(ondalume_library)
    cmake_parse_arguments(ARG "QT" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
    target_include_directories(${ARG_NAME} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ondalume_warnings ${ARG_PRIVATE_DEPS})
    if(NOT ARG_QT)
        set_property(GLOBAL APPEND PROPERTY ONDALUME_QT_FREE_TARGETS ${ARG_NAME})
    endif()
endfunction()

function(_ondalume_collect_links target out_var)
    set(seen "")
    set(queue ${target})
    while(queue)
        list(POP_FRONT queue current)
        if(current IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${current})
        if(TARGET ${current})
            get_target_property(_aliased ${current} ALIASED_TARGET)
            if(_aliased)
                list(APPEND queue ${_aliased})
            endif()
            get_target_property(_type ${current} TYPE)
            set(_props INTERFACE_LINK_LIBRARIES)
            if(NOT _type STREQUAL "INTERFACE_LIBRARY")
                list(APPEND _props LINK_LIBRARIES)
            endif()
            foreach(_p IN LISTS _props)
                get_target_property(_libs ${current} ${_p})
                if(_libs)
                    foreach(_l IN LISTS _libs)
                        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _l "${_l}")
                        list(APPEND queue ${_l})
                    endforeach()
                endif()
            endforeach()
        endif()
    endwhile()
    set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

function(ondalume_check_qt_free_targets)
    get_property(_targets GLOBAL PROPERTY ONDALUME_QT_FREE_TARGETS)
    foreach(_t IN LISTS _targets)
        _ondalume_collect_links(${_t} _all)
        foreach(_l IN LISTS _all)
            if(_l MATCHES "^Qt[0-9]*::" OR _l MATCHES "Qt[0-9]*(Core|Gui|Widgets)")
                message(FATAL_ERROR "${_t} must stay Qt-free but links ${_l}")
            endif()
        endforeach()
    endforeach()
endfunction()

# ondalume_test(NAME <exe> SOURCES ... DEPS ... [LABELS ...] [ENV ...])
# A GoogleTest program whose cases become individual CTest tests.
function(ondalume_test)
    cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} ondalume_test_support GTest::gtest
                          GTest::gmock GTest::gtest_main ondalume_warnings)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${ONDALUME_TEST_TIMEOUT_FACTOR}")
    set(_labels unit)
    if(ARG_LABELS)
        set(_labels ${ARG_LABELS})
    endif()
    list(LENGTH _labels _label_count)
    if(_label_count GREATER 1)
        # Test discovery passes its properties as one flat list, which would split them.
        message(FATAL_ERROR "${ARG_NAME}: one label per test program; give a whole folder another "
                            "one with set_property(DIRECTORY APPEND PROPERTY LABELS ...)")
    endif()
    # The environment is set by the program itself before main(): a list of variables does not
    # survive test discovery's property passing, and the program then behaves the same when it
    # is run by hand. Variables already set in the real environment win.
    set(_code "#include <cstdlib>\nnamespace {\nstruct TestEnvironment {\n    TestEnvironment() {\n")
    foreach(_entry IN ITEMS "ONDALUME_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${ARG_ENV})
        string(FIND "${_entry}" "=" _eq)
        string(SUBSTRING "${_entry}" 0 ${_eq} _key)
        math(EXPR _value_start "${_eq} + 1")
        string(SUBSTRING "${_entry}" ${_value_start} -1 _value)
        string(APPEND _code "        ::setenv(\"${_key}\", \"${_value}\", 0);\n")
    endforeach()
    string(APPEND _code "    }\n} environment;\n}  // namespace\n")
    file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_environment.cpp" CONTENT "${_code}")
    target_sources(${ARG_NAME} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_environment.cpp")
    # A test program lists its cases by running, and one that starts Qt (Xvfb and the xcb
    # platform) reports Qt's own threads under ThreadSanitizer unless the suppressions are loaded.
    # The build runs that listing without the test preset's TSAN_OPTIONS, so the tsan build lists
    # the cases when ctest runs them, under the same options as the tests.
    set(_discovery_mode POST_BUILD)
    if(ONDALUME_TSAN)
        set(_discovery_mode PRE_TEST)
    endif()
    gtest_discover_tests(${ARG_NAME}
        DISCOVERY_MODE ${_discovery_mode}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${_labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
