# kestrune_python_platlib(VAR SYSTEM_VAR): the interpreter's own folder for
# compiled packages relative to an install prefix, as its sysconfig gives it
# (e.g. lib/python3.11/site-packages); Debian's python3 searches
# PREFIX/lib/python3.X/dist-packages under /usr/local (its posix_local scheme
# puts "local/" after the base, which the prefix already holds). SYSTEM_VAR:
# Debian's folder for its own /usr (lib/python3/dist-packages), or empty.
function(kestrune_python_platlib var system_var)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c [=[
import os, sysconfig
scheme = sysconfig.get_default_scheme()
path = sysconfig.get_path("platlib", scheme, vars={"base": "/P", "platbase": "/P"})
print(os.path.relpath(path, "/P/local" if scheme == "posix_local" else "/P"))
if "deb_system" in sysconfig.get_scheme_names():
    print(os.path.relpath(sysconfig.get_path("platlib", "deb_system", vars={"base": "/P", "platbase": "/P"}), "/P"))
]=]
    OUTPUT_VARIABLE found RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" found "${found}")
  list(LENGTH found count)
  if(failed OR count EQUAL 0)
    message(FATAL_ERROR "kestrune: ${Python_EXECUTABLE} did not say where its packages go")
  endif()
  list(GET found 0 platlib)
  set(system "")
  if(count GREATER 1)
    list(GET found 1 system)
  endif()
  set(${var} ${platlib} PARENT_SCOPE)
  set(${system_var} ${system} PARENT_SCOPE)
endfunction()

# kestrune_find_python(REQUIRED|QUIET): the interpreter, its development files
# and pybind11; sets KESTRUNE_PYTHON_FOUND. A macro: pybind11's functions need
# the variables its package and FindPython set, in the caller's scope.
macro(kestrune_find_python mode)
  # Debian's interpreter is the one its pybind11 and pytest packages are for;
  # another python3 first on PATH (a virtual environment) must be chosen on
  # purpose, with -DPython_EXECUTABLE.
  if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the module is built for")
  endif()
  find_package(Python 3.8 ${mode} COMPONENTS Interpreter Development.Module)
  if(Python_FOUND)
    find_package(pybind11 2.6 CONFIG ${mode})
  endif()
  if(Python_FOUND AND pybind11_FOUND)
    set(KESTRUNE_PYTHON_FOUND ON)
    kestrune_python_platlib(KESTRUNE_PYTHON_PLATLIB KESTRUNE_PYTHON_SYSTEM_PLATLIB)
  else()
    message(STATUS "kestrune: no Python module (pybind11 or the Python development files are missing)")
    set(KESTRUNE_PYTHON_FOUND OFF)
  endif()
endmacro()
