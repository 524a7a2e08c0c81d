# SPDX-License-Identifier: MIT
# pip install --no-build-isolation .: the Python module kipp (python/), with the library's
# sources compiled into it, so that it needs no installed libkipp. The library's sources are
# every .cpp file under lib/, whatever its folders.
import pathlib
import re

from setuptools import Extension, setup

root = pathlib.Path(__file__).resolve().parent
version = re.search(r"project\(kipp VERSION (\S+)", (root / "CMakeLists.txt").read_text()).group(1)
library_sources = sorted(path.relative_to(root).as_posix() for path in (root / "lib").rglob("*.cpp"))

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
        "include_dirs": [".", "lib/include"],
        "cflags": ["-std=c++20", "-O2", "-fvisibility=hidden", "-pthread"],
    })],
    ext_modules=[Extension(
        "kipp._kipp",
        sources=["python/src/_kipp.c"],
        include_dirs=["lib/include"],
        libraries=["kipp_bundled", "stdc++", "m"],
        extra_compile_args=["-std=c11", "-fvisibility=hidden"],
        extra_link_args=["-pthread"],
    )],
    zip_safe=False,
)
