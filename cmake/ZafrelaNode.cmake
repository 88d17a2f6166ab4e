# Every JavaScript test runs with the one Node pinned by tools/node's lock
# file (scripts/setup.sh installs it there), never with whatever node the
# machine has: Debian 12's own is too old for the locked packages.
set(ZAFRELA_NODE_BIN ${CMAKE_SOURCE_DIR}/tools/node/bin)
set(ZAFRELA_NODE ${ZAFRELA_NODE_BIN}/node)
if(NOT EXISTS ${ZAFRELA_NODE})
    message(WARNING "${ZAFRELA_NODE} is missing: scripts/setup.sh installs it; the JavaScript tests fail until then")
endif()

# zafrela_node_tests(TEST...): the pinned Node first on PATH, for the test
# itself and for every node or npm tool it starts.
function(zafrela_node_tests)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${ZAFRELA_NODE_BIN}")
endfunction()
