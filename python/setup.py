"""The compiled module mixfit._core for pip: the binding and the library's
sources, compiled with the flags every build of mixfit uses."""

import os
import platform
import re
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext

here = Path(__file__).resolve().parent
root = here.parent


# The project's version, from its one place: project(mixfit VERSION ...) in
# the top CMakeLists.txt, which the CMake build passes to the module too.
version = re.search(r"project\(mixfit VERSION ([0-9.]+)", (root / "CMakeLists.txt").read_text()).group(1)

# Relative to this folder, as setuptools wants them; the library's own
# sources lie outside it.
sources = sorted(
    os.path.relpath(p, here)
    for p in [here / "src" / "module.cpp"]
    + list((root / "src" / "boundary").glob("*.cpp"))
    + list((root / "src" / "engine").glob("*.cpp"))
    + list((root / "src" / "multistart").glob("*.cpp"))
)


class BuildExt(build_ext):
    """Puts every object file straight into the build folder by its file name
    (the names differ), since paths that climb out of this folder with ".."
    would lead them out of it."""

    def build_extensions(self):
        named = self.compiler.object_filenames
        self.compiler.object_filenames = lambda files, strip_dir=0, output_dir="": named(
            files, strip_dir=1, output_dir=output_dir
        )
        super().build_extensions()


# The fit's bits depend on these: no fused multiply-add, no fast-math, SSE2
# arithmetic on 32-bit x86 (as cmake/MixfitFlags.cmake sets them).
flags = ["-ffp-contract=off", "-fno-fast-math"]
if platform.machine() in ("i386", "i486", "i586", "i686", "x86"):
    flags += ["-msse2", "-mfpmath=sse"]

core = Pybind11Extension(
    "mixfit._core",
    sources,
    include_dirs=[str(root / "include"), str(root / "src")],
    cxx_std=17,
    extra_compile_args=flags,
    define_macros=[("MIXFIT_VERSION", f'"{version}"')],
    extra_link_args=["-pthread"],
)

setup(version=version, ext_modules=[core], cmdclass={"build_ext": BuildExt})
