# zafrela_core_tests builds what the core library's tests run and nothing
# else (no UI library, program, benchmarks or tools): the sanitizer's core
# scope builds this target alone.
add_custom_target(zafrela_core_tests)

# zafrela_add_qtest(<name> SOURCES ... [CORE] [LIBS ...] [XVFB] [TIMEOUT seconds])
# One QtTest program per test file. It lands in the build root next to the
# program, so it finds the engine (bridge/, python/) exactly as the program
# does, and runs with throw-away HOME, XDG folders and runtime directory.
# CORE: linked with the core library alone (no GUI).
function(zafrela_add_qtest name)
    cmake_parse_arguments(T "XVFB;CORE" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    if(T_CORE)
        target_link_libraries(${name} PRIVATE zafrela_testsupport_core Qt6::Test ${T_LIBS})
        add_dependencies(zafrela_core_tests ${name})
    else()
        target_link_libraries(${name} PRIVATE zafrela_testsupport Qt6::Test ${T_LIBS})
    endif()
    add_dependencies(${name} zafrela_engine zafrela_icon)
    if(T_XVFB)
        set(mode xvfb)
    else()
        set(mode offscreen)
    endif()
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/run-isolated ${mode} $<TARGET_FILE:${name}>)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 600)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# zafrela_add_pytest(<name> <folder or file>...)
function(zafrela_add_pytest name)
    add_test(NAME ${name}
        COMMAND ${CMAKE_SOURCE_DIR}/tests/run-isolated offscreen
                ${CMAKE_BINARY_DIR}/python/bin/python3 -m pytest -q -p no:cacheprovider ${ARGN})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900
        ENVIRONMENT "ZAFRELA_ENGINE_DIR=${CMAKE_BINARY_DIR}/bridge;ZAFRELA_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()

# zafrela_add_qtests(CORE <name>... UI <name>...): one program per listed
# tst_<name>.cpp of the calling folder; CORE ones link only the core, UI ones
# the UI library; a name ending in _xvfb runs under xvfb-run.
function(zafrela_add_qtests)
    cmake_parse_arguments(F "" "" "CORE;UI" ${ARGN})
    foreach(name ${F_CORE})
        zafrela_add_qtest(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp CORE)
    endforeach()
    if(NOT ZAFRELA_UI_TESTS)
        return()
    endif()
    foreach(name ${F_UI})
        if(name MATCHES "_xvfb$")
            zafrela_add_qtest(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp XVFB)
        else()
            zafrela_add_qtest(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
        endif()
    endforeach()
endfunction()
