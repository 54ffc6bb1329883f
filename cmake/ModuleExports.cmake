# SPDX-License-Identifier: MIT
# A module exports the names listed in its .def file and nothing else.
# Windows linkers read the .def itself; on ELF platforms the same list
# becomes a version script, so that the dynamic symbol table holds only
# those names.
include(${CMAKE_CURRENT_LIST_DIR}/DefExports.cmake)

function(brackwater_exports_from_def target def_file)
    if(WIN32)
        target_sources(${target} PRIVATE ${def_file})
        return()
    endif()
    brackwater_def_exports(${def_file} names)
    list(JOIN names ";\n        " globals)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    file(CONFIGURE OUTPUT ${script}
        CONTENT "{\n    global:\n        ${globals};\n    local:\n        *;\n};\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_file})
    target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# A shared library that lies beside the driver on Linux: the layer, or the
# stand-in of TavCommon. Only the names that its sources mark for export are
# visible. Every symbol must resolve when it is linked. It is installed in
# the driver's folder, without the execute bits.
function(brackwater_driver_library target)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${target} PRIVATE "LINKER:-z,defs")
    brackwater_warnings(${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${BRACKWATER_DRIVER_DIR}
            PERMISSIONS ${BRACKWATER_LIBRARY_PERMISSIONS})
endfunction()
