# The browser extension and its native-messaging host. The build folder gets
# browser-extension/ and the host's launcher beside the engine, as an
# installation has them; cmake --install also registers the host with
# Chromium, Google Chrome, Microsoft Edge and Firefox for every user.
option(ZAFRELA_BROWSER_HOSTS "Install the native-messaging manifests into the browsers' system folders" ON)

file(GLOB_RECURSE ZAFRELA_EXTENSION_FILES CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_SOURCE_DIR}/browser-extension ${CMAKE_SOURCE_DIR}/browser-extension/*)
set(extension_outputs)
foreach(file ${ZAFRELA_EXTENSION_FILES})
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/browser-extension/${file}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/browser-extension/${file}
                ${CMAKE_BINARY_DIR}/browser-extension/${file}
        DEPENDS ${CMAKE_SOURCE_DIR}/browser-extension/${file} VERBATIM)
    list(APPEND extension_outputs ${CMAKE_BINARY_DIR}/browser-extension/${file})
endforeach()

# The launcher's first line names this folder's interpreter.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bridge/zafrela-browser-host
    COMMAND ${ZAFRELA_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/bridge/browser_manifests.py launcher ${CMAKE_BINARY_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/bridge/browser_manifests.py VERBATIM)
add_custom_target(zafrela_browser ALL DEPENDS ${extension_outputs} ${CMAKE_BINARY_DIR}/bridge/zafrela-browser-host)
add_dependencies(zafrela zafrela_browser)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/browser-extension/ DESTINATION ${ZAFRELA_DATADIR}/browser-extension)
# Launcher and manifests name the prefix given at install time.
install(CODE "
    execute_process(COMMAND ${ZAFRELA_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/bridge/browser_manifests.py install
                            \${CMAKE_INSTALL_PREFIX}/${ZAFRELA_APPDIR} \${CMAKE_INSTALL_PREFIX}/${ZAFRELA_DATADIR}
                            ${CMAKE_BINARY_DIR}/install/browser
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"Could not write the browser host's launcher and manifests\")
    endif()
")
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/browser/zafrela-browser-host DESTINATION ${ZAFRELA_APPDIR})
# The folders each browser reads on Linux.
if(ZAFRELA_BROWSER_HOSTS)
    foreach(pair chromium:/etc/chromium chrome:/etc/opt/chrome edge:/etc/opt/edge firefox:/usr/lib/mozilla)
        string(REPLACE ":" ";" pair ${pair})
        list(GET pair 0 browser)
        list(GET pair 1 folder)
        install(FILES ${CMAKE_BINARY_DIR}/install/browser/${browser}/com.brandolix.zafrela.json
                DESTINATION ${folder}/native-messaging-hosts)
    endforeach()
endif()
