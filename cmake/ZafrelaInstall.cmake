# cmake --install gives the program and its interpreter in <prefix>/lib/zafrela,
# its architecture-independent files (engine scripts, extension, icon) in
# <prefix>/share/zafrela, a launcher in <prefix>/bin and the desktop
# integration under <prefix>/share. A build folder holds all of it in one
# folder; the program looks there first (storage/appdata.cpp).
include(GNUInstallDirs)

# The program tree.
install(TARGETS zafrela RUNTIME DESTINATION ${ZAFRELA_APPDIR})
install(FILES ${CMAKE_SOURCE_DIR}/resources/zafrela.ico DESTINATION ${ZAFRELA_DATADIR})
install(FILES ${ZAFRELA_ENGINE_SCRIPTS} DESTINATION ${ZAFRELA_DATADIR}/bridge)
# The interpreter is a venv with a copy of the system python3, made on the
# machine that runs it: the package leaves out this component ("engine") and
# makes it in its maintainer scripts.
install(CODE "
    set(venv \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZAFRELA_APPDIR}/python\")
    message(STATUS \"Engine interpreter: \${venv}\")
    execute_process(COMMAND ${ZAFRELA_SYSTEM_PYTHON} -m venv --copies --system-site-packages --without-pip --clear \${venv}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"Could not create the engine interpreter\")
    endif()
    # One copy, the one the peer check knows: the venv's other names link to it.
    file(GLOB names \${venv}/bin/python*)
    foreach(name IN LISTS names)
        if(NOT name STREQUAL \"\${venv}/bin/python3\" AND NOT IS_SYMLINK \${name})
            file(REMOVE \${name})
            file(CREATE_LINK python3 \${name} SYMBOLIC)
        endif()
    endforeach()
    # The installed tree is read-only to the user: its bytecode is made now.
    execute_process(COMMAND \${venv}/bin/python3 -m compileall -q --invalidation-mode checked-hash
                            -d \"\${CMAKE_INSTALL_PREFIX}/${ZAFRELA_DATADIR}/bridge\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZAFRELA_DATADIR}/bridge\"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"Could not compile the engine scripts\")
    endif()
" COMPONENT engine)

# The launcher and the desktop entry (named after the AppStream id).
install(CODE "
    set(zafrela_source ${CMAKE_SOURCE_DIR})
    set(zafrela_binary ${CMAKE_BINARY_DIR})
    set(zafrela_bindir ${CMAKE_INSTALL_BINDIR})
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ZafrelaLaunchers.cmake)
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/zafrela DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/install/com.brandolix.zafrela.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Icons for the hicolor theme: the SVG and PNG sizes drawn from it.
find_program(ZAFRELA_RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_pngs)
foreach(size 16 22 24 32 48 64 128 256 512)
    set(png ${CMAKE_BINARY_DIR}/share/icons/${size}x${size}/zafrela.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/icons/${size}x${size}
        COMMAND ${ZAFRELA_RSVG_CONVERT} -w ${size} -h ${size} ${CMAKE_SOURCE_DIR}/resources/zafrela.svg -o ${png}
        DEPENDS ${CMAKE_SOURCE_DIR}/resources/zafrela.svg VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/resources/zafrela.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The .kovault file type (the desktop entry's MimeType), AppStream metadata
# and the manual page.
configure_file(${CMAKE_SOURCE_DIR}/resources/zafrela.1 ${CMAKE_BINARY_DIR}/share/zafrela.1 @ONLY)
set(manpage ${CMAKE_BINARY_DIR}/share/zafrela.1.gz)
add_custom_command(OUTPUT ${manpage}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${CMAKE_BINARY_DIR}/share/zafrela.1 ${manpage}
    DEPENDS ${CMAKE_BINARY_DIR}/share/zafrela.1 VERBATIM)
add_custom_target(zafrela_desktop_files ALL DEPENDS ${icon_pngs} ${manpage})
install(FILES ${CMAKE_SOURCE_DIR}/resources/zafrela-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
        RENAME zafrela.xml)
configure_file(${CMAKE_SOURCE_DIR}/resources/com.brandolix.zafrela.metainfo.xml
               ${CMAKE_BINARY_DIR}/share/com.brandolix.zafrela.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/share/com.brandolix.zafrela.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

include(${CMAKE_CURRENT_LIST_DIR}/ZafrelaPackage.cmake)
