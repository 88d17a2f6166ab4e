# zafrela_feature_sources(<target> <glob>...): kept for feature folders that
# have not listed their files yet; a folder's own list of files per target
# is the rule (see the README).
function(zafrela_feature_sources target)
    file(GLOB files CONFIGURE_DEPENDS ${ARGN})
    if(WIN32)
        list(FILTER files EXCLUDE REGEX "_linux\\.(cpp|h)$")
    else()
        list(FILTER files EXCLUDE REGEX "_win\\.(cpp|h)$")
    endif()
    target_sources(${target} PRIVATE ${files})
endfunction()
