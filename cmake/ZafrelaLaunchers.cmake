# Run by cmake --install (install(SCRIPT)): the launcher and the desktop entry
# name the program by the prefix given at install time, not the configured one.
# Needs zafrela_source, zafrela_binary and zafrela_bindir set before it.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
    # On the PATH: by name, as desktop entries of the distribution have it.
    set(ZAFRELA_DESKTOP_EXEC zafrela)
else()
    set(ZAFRELA_DESKTOP_EXEC "\"${CMAKE_INSTALL_PREFIX}/${zafrela_bindir}/zafrela\"")
endif()
configure_file(${zafrela_source}/resources/zafrela-launcher.in ${zafrela_binary}/install/zafrela @ONLY)
configure_file(${zafrela_source}/resources/zafrela.desktop.in
               ${zafrela_binary}/install/com.brandolix.zafrela.desktop @ONLY)
