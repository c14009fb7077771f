#!/usr/bin/env python3
"""Configures the project against the installed jansson presented under
another version number: as 2.7 (before the nesting-depth limit of its
decoder) the configure run must fail and name jansson; as 2.8 it must pass.

  jansson_floor.py CMAKE SOURCE_DIR WORK_DIR
"""
import os
import re
import shutil
import subprocess
import sys


def installed_pc():
    folder = subprocess.run(["pkg-config", "--variable=pcfiledir", "jansson"], check=True,
                            capture_output=True, text=True).stdout.strip()
    with open(os.path.join(folder, "jansson.pc")) as pc:
        return pc.read()


def configure(cmake, source, work, version):
    pc_folder = os.path.join(work, "pc-" + version)
    os.makedirs(pc_folder)
    with open(os.path.join(pc_folder, "jansson.pc"), "w") as pc:
        pc.write(re.sub(r"(?m)^Version:.*$", "Version: " + version, installed_pc()))
    env = dict(os.environ, PKG_CONFIG_PATH=pc_folder)
    run = subprocess.run([cmake, "-S", source, "-B", os.path.join(work, "build-" + version),
                          "-DM2M_TESTS=OFF"], env=env, capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def main():
    cmake, source, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = 0
    code, output = configure(cmake, source, work, "2.7")
    if code == 0 or "jansson" not in output:
        print("FAIL: jansson 2.7 was accepted (exit code %d):\n%s" % (code, output))
        failures += 1
    else:
        print("ok: jansson 2.7 is refused")
    code, output = configure(cmake, source, work, "2.8")
    if code != 0:
        print("FAIL: jansson 2.8 was refused (exit code %d):\n%s" % (code, output))
        failures += 1
    else:
        print("ok: jansson 2.8 is accepted")
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
