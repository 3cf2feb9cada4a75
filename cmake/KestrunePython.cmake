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
  else()
    message(STATUS "kestrune: no Python module (pybind11 or the Python development files are missing)")
    set(KESTRUNE_PYTHON_FOUND OFF)
  endif()
endmacro()
