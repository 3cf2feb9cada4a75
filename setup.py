"""The build of the kestrune_dat package: CMake builds the extension _core
(the library linked in statically, nothing else: no tool, no tests); the
Python files and stubs come from crates/kestrune-dat-python/kestrune_dat."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
PACKAGE = "crates/kestrune-dat-python/kestrune_dat"


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(kestrune\s+VERSION\s+([0-9.]+)", text)
    if not found:
        sys.exit("setup.py: no project version in CMakeLists.txt")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=" + os.environ.get("KESTRUNE_BUILD_TYPE", "Release"),
            "-DKESTRUNE_TESTS=OFF", "-DKESTRUNE_TOOLS=OFF", "-DKESTRUNE_INSTALL=OFF",
            "-DKESTRUNE_PYTHON=ON", "-DBUILD_SHARED_LIBS=OFF",
            # The interpreter that runs pip is the one the module is for.
            "-DPython_EXECUTABLE=" + sys.executable,
        ]
        try:  # pybind11's Python package (a build requirement) says where its CMake files are
            import pybind11

            configure.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:  # the system's, found by CMake itself
            pass
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "kestrune_dat_python", "-j", jobs], check=True)
        built = build / "crates/kestrune-dat-python/kestrune_dat" / ("_core" + sysconfig.get_config_var("EXT_SUFFIX"))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)


# setuptools' own folders go beside CMake's under build/, not into the tree.
os.makedirs(ROOT / "build/python", exist_ok=True)
setup(
    version=version(),
    packages=["kestrune_dat"],
    package_dir={"kestrune_dat": PACKAGE},
    package_data={"kestrune_dat": ["__init__.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("kestrune_dat._core")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    options={"build": {"build_base": "build/python"}, "egg_info": {"egg_base": "build/python"}},
)
