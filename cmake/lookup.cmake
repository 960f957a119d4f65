# vorn_lookup(<out> <key> <default> <key:value>...): the value listed for
# <key>, or <default>.
function(vorn_lookup out key default)
  set(value ${default})
  foreach(entry IN LISTS ARGN)
    if(entry MATCHES "^${key}:(.+)$")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()
