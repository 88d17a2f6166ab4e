# The Debian packages are built from debian/ by scripts/build-deb.sh
# (dpkg-buildpackage, debhelper's cmake build system): zafrela,
# webext-zafrela-chromium, webext-zafrela-firefox and zafrela-dbgsym.

if(ZAFRELA_TESTS)
    # Built from this tree into the build folder and checked with Debian's
    # tools: lintian, desktop-file-validate, appstreamcli, the file lists.
    add_test(NAME package_deb
        COMMAND ${CMAKE_SOURCE_DIR}/tests/run-isolated offscreen ${CMAKE_SOURCE_DIR}/tests/package/check-deb.sh
                --build ${CMAKE_BINARY_DIR}/package-deb)
    set_tests_properties(package_deb PROPERTIES TIMEOUT 1500 RUN_SERIAL ON ENVIRONMENT ZAFRELA_JOBS=4)
    # As every Debian program: usage and version on the terminal, no window.
    add_test(NAME program_version COMMAND env -u DISPLAY -u WAYLAND_DISPLAY $<TARGET_FILE:zafrela> --version)
    set_tests_properties(program_version PROPERTIES PASS_REGULAR_EXPRESSION "^zafrela ${PROJECT_VERSION}\n$" TIMEOUT 10)
    add_test(NAME program_help COMMAND env -u DISPLAY -u WAYLAND_DISPLAY $<TARGET_FILE:zafrela> "Mi zafrela.kovault" --help)
    set_tests_properties(program_help PROPERTIES PASS_REGULAR_EXPRESSION "^Uso: zafrela .*--version" TIMEOUT 10)
endif()
