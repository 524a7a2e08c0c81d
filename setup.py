# SPDX-License-Identifier: MIT
# pip install --no-build-isolation .: the Python module kipp (python/), with the library's
# sources compiled into it, so that it needs no installed libkipp. The library's sources are
# every .cpp file under lib/, whatever its folders.
import pathlib
import re
import sys

from setuptools import Extension, setup

root = pathlib.Path(__file__).resolve().parent
version = re.search(r"project\(kipp VERSION (\S+)", (root / "CMakeLists.txt").read_text()).group(1)
library_sources = sorted(path.relative_to(root).as_posix() for path in (root / "lib").rglob("*.cpp"))

# kipp_version.h, which the CMake build makes from the project's version, made here the same way.
generated = root / "build" / "pip-include"
generated.mkdir(parents=True, exist_ok=True)
major, minor, patch = version.split(".")
header = (root / "lib" / "kipp_version.h.in").read_text()
for name, value in {"PROJECT_VERSION_MAJOR": major, "PROJECT_VERSION_MINOR": minor,
                    "PROJECT_VERSION_PATCH": patch, "PROJECT_VERSION": version}.items():
    header = header.replace(f"@{name}@", value)
(generated / "kipp_version.h").write_text(header)
# What the CMake build finds by trying it: threads, and the processor-affinity calls of Linux.
linux = sys.platform.startswith("linux")
features = [("KIPP_BUILDING", None), ("KIPP_HAVE_THREADS", "1"), ("KIPP_HAVE_AFFINITY", "1" if linux else "0")]

setup(
    name="kipp",
    version=version,
    description="Static Huffman coding of one file's bytes: the archives of kipp and unkipp",
    long_description=(root / "python" / "README.md").read_text(encoding="utf-8"),
    long_description_content_type="text/markdown",
    license="MIT",
    python_requires=">=3.10",
    packages=["kipp"],
    package_dir={"": "python"},
    package_data={"kipp": ["py.typed", "__init__.pyi"]},
    # The library, built first as a static library of its own name (build_clib).
    libraries=[("kipp_bundled", {
        "sources": library_sources,
        "include_dirs": [".", "lib/include", str(generated)],
        "macros": features,
        "cflags": ["-std=c++20", "-O2", "-fvisibility=hidden", "-pthread"],
    })],
    ext_modules=[Extension(
        "kipp._kipp",
        sources=["python/src/_kipp.c"],
        include_dirs=["lib/include", str(generated)],
        libraries=["kipp_bundled", "stdc++", "m"],
        extra_compile_args=["-std=c11", "-fvisibility=hidden"],
        extra_link_args=["-pthread"],
    )],
    zip_safe=False,
)
