# Run by `cmake --install`: puts the plug-in's bundle into CMAKE_INSTALL_PREFIX, a folder that VST3
# hosts scan. A host scanning that folder meanwhile finds the older copy, no copy or the new one, never
# half a bundle: the bundle is copied to a hidden sibling whose name a host does not load, written to
# disk, then renamed into place; an older copy is put aside first and removed once the new one is in
# place (whole: files it had that the new bundle lacks go with it). When anything fails before the new
# copy is in place, the older copy stays as it was and the partial copy is removed.
#
# Set by the install rule: QW_BUNDLE, the built bundle; QW_STRIP, the strip tool (`--strip` strips
# the installed binary; the one in the build tree keeps its debug information).

if(NOT IS_DIRECTORY "${QW_BUNDLE}")
    message(FATAL_ERROR "No plug-in bundle at ${QW_BUNDLE}: build it first (tools/build.sh build)")
endif()
get_filename_component(bundle_name "${QW_BUNDLE}" NAME)
string(REGEX REPLACE "\\.vst3$" "" binary_name "${bundle_name}")
set(binary_in_bundle "Contents/x86_64-linux/${binary_name}.so")
if(NOT EXISTS "${QW_BUNDLE}/${binary_in_bundle}")
    message(FATAL_ERROR "The bundle ${QW_BUNDLE} lacks ${binary_in_bundle}: build it again")
endif()

set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(installed "${folder}/${bundle_name}")
set(staging "${folder}/.${bundle_name}.new")
set(aside "${folder}/.${bundle_name}.old")

function(remove_tree path)
    if(IS_SYMLINK "${path}")
        file(REMOVE "${path}")   # the link only, never the folder it points to
    elseif(EXISTS "${path}")
        execute_process(COMMAND "${CMAKE_COMMAND}" -E rm -rf -- "${path}" RESULT_VARIABLE failed)
        if(failed OR EXISTS "${path}")
            message(WARNING "Could not remove ${path}")
        endif()
    endif()
endfunction()

function(fail_before_swap why)
    remove_tree("${staging}")
    string(STRIP "${why}" why)
    message(FATAL_ERROR "${why}; ${installed} is left as it was")
endfunction()

message(STATUS "Installing: ${installed}")
file(MAKE_DIRECTORY "${folder}")
# Left behind by an install that was stopped half way; one stopped between its two renames left the
# older copy aside only, and it goes back until the new one is ready.
remove_tree("${staging}")
if((EXISTS "${aside}" OR IS_SYMLINK "${aside}") AND NOT (EXISTS "${installed}" OR IS_SYMLINK "${installed}"))
    file(RENAME "${aside}" "${installed}")
else()
    remove_tree("${aside}")
endif()

execute_process(COMMAND cp -R -- "${QW_BUNDLE}" "${staging}" RESULT_VARIABLE failed ERROR_VARIABLE error)
if(failed)
    fail_before_swap("Could not copy the bundle into ${folder} (${failed}): ${error}")
endif()
if(CMAKE_INSTALL_DO_STRIP AND QW_STRIP)
    execute_process(COMMAND "${QW_STRIP}" "${staging}/${binary_in_bundle}" RESULT_VARIABLE failed ERROR_VARIABLE error)
    if(failed)
        fail_before_swap("Could not strip the installed binary (${failed}): ${error}")
    endif()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES TRUE "${staging}/*")
execute_process(COMMAND sync -- ${staged} "${staging}" RESULT_VARIABLE failed ERROR_VARIABLE error)
if(failed)
    fail_before_swap("Could not write the bundle to disk (${failed}): ${error}")
endif()

if(EXISTS "${installed}" OR IS_SYMLINK "${installed}")
    file(RENAME "${installed}" "${aside}" RESULT failed)
    if(failed)
        fail_before_swap("Could not move the older copy aside: ${failed}")
    endif()
endif()
file(RENAME "${staging}" "${installed}" RESULT failed)
if(failed)
    if(EXISTS "${aside}" OR IS_SYMLINK "${aside}")
        file(RENAME "${aside}" "${installed}" RESULT restore_failed)
        if(restore_failed)
            remove_tree("${staging}")
            message(FATAL_ERROR "Could not move the bundle into place (${failed}) nor the older copy back: it is ${aside}")
        endif()
    endif()
    fail_before_swap("Could not move the bundle into place: ${failed}")
endif()
execute_process(COMMAND sync -- "${folder}")
remove_tree("${aside}")

file(GLOB_RECURSE installed_files "${installed}/*")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${installed_files})
