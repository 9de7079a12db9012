# bex_setting(<name> <BOOL|STRING|FILEPATH> <default> <doc>): one of bex's build
# settings, as a cache entry that shows the value in effect.
#
# Given on the command line (-D) or in the cache, it is that. A project that
# builds bex inside its own and sets the variable before add_subdirectory
# (set(BEX_HEALTH_SECONDS 15)) gives a normal variable, which is what bex then
# uses (policies CMP0126 and CMP0077): the cache entry is made to show it, where
# it would otherwise show the default. Like a -D value, it stays in the cache
# when the project stops setting it.
function(bex_setting name type default doc)
  if(DEFINED ${name} AND NOT (DEFINED CACHE{${name}} AND "${${name}}" STREQUAL "$CACHE{${name}}"))
    set(${name} "${${name}}" CACHE ${type} "${doc}" FORCE)
  else()
    set(${name} "${default}" CACHE ${type} "${doc}")
  endif()
endfunction()
