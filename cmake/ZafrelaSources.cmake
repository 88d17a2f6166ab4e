# zafrela_feature_sources(<target> <glob>...): a feature folder's sources,
# with the files of other platforms left out (foo_linux.cpp / foo_win.cpp).
function(zafrela_feature_sources target)
    file(GLOB files CONFIGURE_DEPENDS ${ARGN})
    if(WIN32)
        list(FILTER files EXCLUDE REGEX "_linux\\.(cpp|h)$")
    else()
        list(FILTER files EXCLUDE REGEX "_win\\.(cpp|h)$")
    endif()
    target_sources(${target} PRIVATE ${files})
endfunction()
