# The MAC vendor table (app/src/evidence/mac_vendor.hpp), generated at build time from
# the IEEE registry listings of Debian's ieee-data package: MA-L, MA-M, MA-S and the
# older IAB blocks. The program reads no file at run time.
#
#   tdl_mac_vendor_table(TARGET <target>)
#
# adds the generated source to <target>, which must see app/src on its include path.
set(TDL_IEEE_DATA_DIR /usr/share/ieee-data CACHE PATH "Folder of the IEEE registry listings (Debian's ieee-data)")
set(TDL_MAC_VENDOR_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/mac_vendor_table.py)

function(tdl_mac_vendor_table)
  cmake_parse_arguments(V "" "TARGET" "" ${ARGN})
  set(listings)
  foreach(name oui.csv mam.csv oui36.csv iab.csv)
    set(listing ${TDL_IEEE_DATA_DIR}/${name})
    if(NOT EXISTS ${listing})
      message(FATAL_ERROR "${listing} is missing: install Debian's ieee-data package "
                          "(scripts/install-deps.sh does), or set TDL_IEEE_DATA_DIR to its listings")
    endif()
    list(APPEND listings ${listing})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/mac_vendor_table.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND python3 ${TDL_MAC_VENDOR_SCRIPT} ${out} ${listings}
    DEPENDS ${TDL_MAC_VENDOR_SCRIPT} ${listings}
    COMMENT "Generating the MAC vendor table")
  target_sources(${V_TARGET} PRIVATE ${out})
endfunction()
