"""Build hook of the le_core package (its metadata is in pyproject.toml).

Built from a source checkout whose library has been built (`pip install ./python` after
`./scripts/demo` or a cmake build into <checkout>/build), the package records that library's
directory in le_core/_installed.py, so the installed package finds it from anywhere without
LE_CORE_LIB. LE_CORE_LIB, when set at install time, names the library to record instead (the
file or its directory). Without a built library nothing is recorded, and the package looks for
an installed one (pkg-config, the system's loader path) when it is imported.
"""

import os

from setuptools import setup
from setuptools.command.build_py import build_py

SONAME = "lible_core.so.0"
HERE = os.path.dirname(os.path.abspath(__file__))


def built_library():
    """The library to record, or None."""
    env = os.environ.get("LE_CORE_LIB")
    if env:
        path = os.path.join(env, SONAME) if os.path.isdir(env) else env
    else:
        path = os.path.join(HERE, "..", "build", SONAME)
    return os.path.abspath(path) if os.path.isfile(path) else None


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        path = built_library()
        target = os.path.join(self.build_lib, "le_core", "_installed.py")
        if path is None:
            if os.path.exists(target):  # left by an earlier build in the same directory
                os.remove(target)
            return
        with open(target, "w") as f:
            f.write("# Written by pip install: the library of the checkout it was built from.\n"
                    "LIBDIR = %r\nWHAT = %r\n" % (os.path.dirname(path),
                                                  "the build the package was installed from"))


setup(cmdclass={"build_py": BuildWithLibrary})
