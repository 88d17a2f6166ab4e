# zafrela_add_qtest(<name> SOURCES ... [LIBS ...] [XVFB] [TIMEOUT seconds])
# One QtTest program per test file. It lands in the build root next to the
# program, so it finds the engine (bridge/, python/) exactly as the program
# does, and runs with throw-away HOME, XDG folders and runtime directory.
function(zafrela_add_qtest name)
    cmake_parse_arguments(T "XVFB" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE zafrela_testsupport Qt6::Test ${T_LIBS})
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

# zafrela_add_test_folder([LIBS ...]): every tst_*.cpp of the calling folder
# becomes one test program; a name ending in _xvfb runs under xvfb-run.
function(zafrela_add_test_folder)
    cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
    foreach(source ${tests})
        get_filename_component(name ${source} NAME_WE)
        if(name MATCHES "_xvfb$")
            zafrela_add_qtest(${name} SOURCES ${source} LIBS ${F_LIBS} XVFB)
        else()
            zafrela_add_qtest(${name} SOURCES ${source} LIBS ${F_LIBS})
        endif()
    endforeach()
endfunction()
