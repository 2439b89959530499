# Resources that a development run reads next to its program file: assets/ (icon and logo) and
# the shipped relay_config.json. An installed package reads the same files from
# <prefix>/share/ondalume instead (see packaging/CMakeLists.txt).
include_guard(GLOBAL)

set(ONDALUME_STAGED_ASSETS
    "${PROJECT_SOURCE_DIR}/assets/ondalume.ico"
    "${PROJECT_SOURCE_DIR}/assets/ondalume-logo.png"
    "${PROJECT_SOURCE_DIR}/assets/ondalume.png")
set(ONDALUME_SHIPPED_RELAY_CONFIG "${PROJECT_SOURCE_DIR}/packaging/relay_config.json")

# ondalume_stage_resources(<target>)
# Copies assets/ and relay_config.json into the folder of <target>'s program file whenever
# <target> is built, so that resource_path() finds them in a run from the build tree. Callable
# from any folder and more than once per target. No "build_role" marker is staged: a development
# run takes its role from ONDALUME_ROLE.
function(ondalume_stage_resources target)
    if(NOT TARGET ${target})
        message(FATAL_ERROR "ondalume_stage_resources: no target named ${target}")
    endif()
    set(stage_target ${target}_resources)
    if(TARGET ${stage_target})
        return()
    endif()
    set(out "$<TARGET_FILE_DIR:${target}>")
    add_custom_target(${stage_target}
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}/assets"
        COMMAND "${CMAKE_COMMAND}" -E copy_if_different ${ONDALUME_STAGED_ASSETS} "${out}/assets"
        COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${ONDALUME_SHIPPED_RELAY_CONFIG}" "${out}"
        COMMENT "Staging resources next to ${target}"
        VERBATIM)
    add_dependencies(${target} ${stage_target})
endfunction()
