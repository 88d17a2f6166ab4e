# cmake --install gives <prefix>/lib/zafrela/ laid out like the build tree,
# a launcher in <prefix>/bin and a desktop entry.
include(GNUInstallDirs)
set(ZAFRELA_APPDIR lib/zafrela)
install(TARGETS zafrela RUNTIME DESTINATION ${ZAFRELA_APPDIR})
install(FILES ${CMAKE_SOURCE_DIR}/resources/zafrela.ico DESTINATION ${ZAFRELA_APPDIR})
install(FILES ${ZAFRELA_ENGINE_SCRIPTS} DESTINATION ${ZAFRELA_APPDIR}/bridge)
install(CODE "
    set(venv \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZAFRELA_APPDIR}/python\")
    message(STATUS \"Engine interpreter: \${venv}\")
    execute_process(COMMAND ${ZAFRELA_SYSTEM_PYTHON} -m venv --copies --system-site-packages --without-pip --clear \${venv}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"Could not create the engine interpreter\")
    endif()
    # The installed tree is read-only to the user: its bytecode is made now.
    execute_process(COMMAND \${venv}/bin/python3 -m compileall -q --invalidation-mode checked-hash
                            -d \"\${CMAKE_INSTALL_PREFIX}/${ZAFRELA_APPDIR}/bridge\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZAFRELA_APPDIR}/bridge\"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"Could not compile the engine scripts\")
    endif()
")
# The launcher and the desktop entry name the program by the prefix given
# at install time (cmake --install --prefix), not the configured one.
install(CODE "
    configure_file(${CMAKE_SOURCE_DIR}/resources/zafrela-launcher.in ${CMAKE_BINARY_DIR}/install/zafrela @ONLY)
    configure_file(${CMAKE_SOURCE_DIR}/resources/zafrela.desktop.in ${CMAKE_BINARY_DIR}/install/zafrela.desktop @ONLY)
")
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/zafrela DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/install/zafrela.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/zafrela.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
