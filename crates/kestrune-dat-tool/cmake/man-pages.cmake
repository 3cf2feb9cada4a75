# Writes the manual pages from the tool's own help with help2man: kestrune-dat.1
# for the program, and kestrune-dat-COMMAND.1 for each command its --help
# lists, through a wrapper that runs `kestrune-dat COMMAND`.
# cmake -DTOOL=... -DHELP2MAN=... -DVERSION=... -DOUTPUT_DIR=... -P man-pages.cmake
cmake_minimum_required(VERSION 3.25)
set(program kestrune-dat)
set(work ${OUTPUT_DIR}/work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
file(GLOB stale ${OUTPUT_DIR}/*.1)
if(stale)
  file(REMOVE ${stale})
endif()

execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed (${status})")
endif()

# The commands: the "Subcommands:" section, one "  NAME  summary" a line.
# Semicolons would split the lines as a list: they stand aside meanwhile.
string(REPLACE ";" "@semicolon@" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(commands)
set(in_list OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^Subcommands:")
    set(in_list ON)
  elseif(in_list AND line MATCHES "^  ([a-z][a-z0-9-]*)( +(.*))?$")
    set(command ${CMAKE_MATCH_1})
    # `help COMMAND` shows the pages' own text.
    if(NOT command STREQUAL "help")
      list(APPEND commands ${command})
      string(REPLACE "@semicolon@" ";" summary_${command} "${CMAKE_MATCH_3}")
    endif()
  elseif(in_list AND NOT line MATCHES "^   ")
    set(in_list OFF)
  endif()
endforeach()
if(NOT commands)
  message(FATAL_ERROR "no commands found in ${TOOL} --help")
endif()

function(help2man page name include)
  execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION}
                          --name "${name}" --include ${include} --output ${OUTPUT_DIR}/${page}.1.tmp ${ARGN}
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man failed for ${page} (${status}): ${errors}")
  endif()
  file(RENAME ${OUTPUT_DIR}/${page}.1.tmp ${OUTPUT_DIR}/${page}.1)
endfunction()

set(see_also_program "[SEE ALSO]\n")
set(separator "")
foreach(command IN LISTS commands)
  set(page ${program}-${command})
  string(APPEND see_also_program "${separator}.BR ${page} (1)")
  set(separator ",\n")
  # help2man runs a program with --help: this one runs the command.
  string(REPLACE "'" "'\\''" quoted_tool "${TOOL}")
  file(WRITE ${work}/${page} "#!/bin/sh\nexec '${quoted_tool}' ${command} \"$@\"\n")
  file(CHMOD ${work}/${page} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  file(WRITE ${work}/${page}.h2m "[SEE ALSO]\n.BR ${program} (1)\n")
  set(summary "${summary_${command}}")
  if(summary STREQUAL "")
    set(summary "the ${command} command of ${program}")
  endif()
  help2man(${page} "${summary}" ${work}/${page}.h2m ${work}/${page})
endforeach()

# The program's page last: the build takes it as the stamp of them all.
file(WRITE ${work}/${program}.h2m "${see_also_program}\n")
help2man(${program} "read, list, extract, verify and compare .dat archives" ${work}/${program}.h2m ${TOOL})
file(REMOVE_RECURSE ${work})
