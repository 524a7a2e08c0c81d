# SPDX-License-Identifier: MIT
"""The build backend of `pip install --no-build-isolation .`: setuptools' own.

setuptools (before 70.1) makes wheels through the package wheel. Where a Python has
setuptools without wheel, the module is built by setup.py all the same, and this backend
packs the built files into a wheel itself, so that no package has to come from the network.
"""

import base64
import hashlib
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

from setuptools import build_meta as _setuptools

get_requires_for_build_sdist = _setuptools.get_requires_for_build_sdist
build_sdist = _setuptools.build_sdist

try:
    import wheel.bdist_wheel  # noqa: F401
except ImportError:
    _HAS_WHEEL = False
else:
    _HAS_WHEEL = True

if _HAS_WHEEL:
    get_requires_for_build_wheel = _setuptools.get_requires_for_build_wheel
    prepare_metadata_for_build_wheel = _setuptools.prepare_metadata_for_build_wheel
    build_wheel = _setuptools.build_wheel
else:
    def get_requires_for_build_wheel(config_settings=None):
        return []

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        return _build_wheel(pathlib.Path(wheel_directory))


def _setup(*args):
    return subprocess.run([sys.executable, "setup.py", *args], check=True, stdout=subprocess.PIPE,
                          text=True).stdout


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _build_wheel(wheel_directory):
    name = _setup("--name").split()[-1]
    version = _setup("--version").split()[-1]
    summary = _setup("--description").strip().splitlines()[-1]
    python = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    abi = python + sys.abiflags
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    tag = f"{python}-{abi}-{platform}"
    with tempfile.TemporaryDirectory() as work:
        built = pathlib.Path(work) / "lib"
        _setup("build", "--build-base", str(pathlib.Path(work) / "build"), "--build-lib", str(built))
        files = {path.relative_to(built).as_posix(): path.read_bytes()
                 for path in sorted(built.rglob("*")) if path.is_file()}
    dist_info = f"{name}-{version}.dist-info"
    files[f"{dist_info}/METADATA"] = (
        f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\nSummary: {summary}\n"
        "License: MIT\nRequires-Python: >=3.10\n").encode()
    files[f"{dist_info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: kipp_build\nRoot-Is-Purelib: false\nTag: {tag}\n").encode()
    files[f"{dist_info}/top_level.txt"] = b"kipp\n"
    record = [_record_line(path, data) for path, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel_name = f"{name}-{version}-{tag}.whl"
    with zipfile.ZipFile(wheel_directory / wheel_name, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files.items():
            archive.writestr(path, data)
    return wheel_name
