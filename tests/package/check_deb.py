#!/usr/bin/env python3
"""The Debian package as a user gets it: built by scripts/package.sh, checked by lintian, installed with apt-get,
answering --version, started until its login window is up, and removed again, after which nothing of it may be
left on the machine. The package is removed whatever step failed.

    check_deb.py --source SOURCE_DIR --build BUILD_DIR --id APP_ID

Exits with 77 (reported as skipped), saying why, on a machine that cannot install packages: not root, or no
apt-get or dpkg. A copy of the package installed before the test is a failure, not a skip: the test would replace
it and remove it.
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
PACKAGE = "korvessa-glimtide"
PROGRAM = "/usr/bin/" + PACKAGE
# The package this test builds talks to a service on this machine where nothing answers, so that the installed
# program, once started, reaches no one outside.
LOCAL_SERVICE = "https://127.0.0.1:9"
START_LIMIT_S = 60
# apt-get waits this long for another apt or dpkg of the machine to finish, rather than failing at once.
APT_GET = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"]


class Failure(Exception):
    pass


def run(arguments, **options):
    print("$ " + " ".join(arguments), flush=True)
    return subprocess.run(arguments, check=True, **options)


def output_of(arguments, environment=None):
    return subprocess.run(arguments, check=True, stdout=subprocess.PIPE, text=True, env=environment).stdout


def skip_reason():
    if os.geteuid() != 0:
        return "installing a package needs root"
    for tool in ("apt-get", "dpkg", "dpkg-deb", "dpkg-query"):
        if shutil.which(tool) is None:
            return "no %s on this machine" % tool
    return None


def installed():
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return result.returncode == 0 and result.stdout not in ("", "not-installed")


def build_package(source, build):
    environment = dict(os.environ, GLIMTIDE_PACKAGE_BUILD_DIR=build)
    script = [os.path.join(source, "scripts", "package.sh"), "-DGLIMTIDE_SERVICE_URL=" + LOCAL_SERVICE]
    print("$ " + " ".join(script), flush=True)
    lines = output_of(script, environment).splitlines()
    if not lines or not lines[-1].endswith(".deb") or not os.path.isfile(lines[-1]):
        raise Failure("scripts/package.sh named no package: %r" % lines[-1:])
    return lines[-1]


def lint(deb):
    # lintian's own exit code counts errors only; warnings and notes are printed for the reader.
    result = subprocess.run(["lintian", "--fail-on", "error", deb], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    print(result.stdout or "lintian: no remarks", flush=True)
    if result.returncode != 0:
        raise Failure("lintian found errors")


def version_check_events(log_folder):
    """The events of the login window's start-up check in the program's log: the window sends the check from the
    event loop right after it is shown ("http.start"), and stays when no service answers ("http.result")."""
    events = set()
    for path in glob.glob(os.path.join(log_folder, "applog_*.log")):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    event = json.loads(line[line.index("{"):])
                except ValueError:
                    continue
                if event.get("url", "").endswith("/kvs/GtSys/CheckVersion"):
                    events.add(event.get("event"))
    return events


def start_until_login_window(home):
    environment = {
        "PATH": "/usr/bin:/bin",
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": home,
        "LANG": "C.UTF-8",
        "QT_QPA_PLATFORM": "offscreen",
    }
    print("$ QT_QPA_PLATFORM=offscreen " + PACKAGE, flush=True)
    # Started by its command name from the search path, as the desktop entry starts it.
    program = subprocess.Popen([PACKAGE], env=environment, cwd=home)
    log_folder = os.path.join(home, "Library", "Logs", "Glimtide")
    try:
        deadline = time.monotonic() + START_LIMIT_S
        events = set()
        while not {"http.start", "http.result"} <= events:
            if program.poll() is not None:
                raise Failure("the installed program ended with code %d; its version check: %s"
                              % (program.returncode, sorted(events)))
            if time.monotonic() > deadline:
                raise Failure("after %d s the login window's version check shows %s" % (START_LIMIT_S, sorted(events)))
            time.sleep(0.2)
            events = version_check_events(log_folder)
        time.sleep(1)
        if program.poll() is not None:
            raise Failure("the installed program ended with code %d after its login window" % program.returncode)
    finally:
        program.terminate()
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()


def remove_package():
    if installed():
        run(APT_GET + ["purge", PACKAGE], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def leftovers(files, app_id):
    """What of the package is still on the machine after its removal."""
    found = []
    if installed():
        found.append("dpkg still lists %s as installed" % PACKAGE)
    for path in files:
        if not os.path.lexists(path):
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            # A folder stays while another package has files in it.
            owners = subprocess.run(["dpkg-query", "-S", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if owners.returncode == 0 or os.listdir(path):
                continue
        found.append(path)
    icon_cache = "/usr/share/icons/hicolor/icon-theme.cache"
    if os.path.isfile(icon_cache):
        with open(icon_cache, "rb") as f:
            if app_id.encode() in f.read():
                found.append(icon_cache + " still names " + app_id)
    return found


def check(source, build, app_id):
    deb = build_package(source, build)
    print("Depends: " + output_of(["dpkg-deb", "-f", deb, "Depends"]).strip(), flush=True)
    version = output_of(["dpkg-deb", "-f", deb, "Version"]).strip()
    lint(deb)

    files = []
    try:
        run(APT_GET + ["install", "--no-install-recommends", os.path.abspath(deb)],
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        files = output_of(["dpkg", "-L", PACKAGE]).splitlines()
        answer = output_of([PROGRAM, "--version"])
        if answer != "KorvessaGlimtide %s\n" % version:
            raise Failure("%s --version answered %r" % (PROGRAM, answer))
        with tempfile.TemporaryDirectory() as home:
            start_until_login_window(home)
    finally:
        remove_package()

    left = leftovers(files, app_id)
    if left:
        raise Failure("left after the removal:\n  " + "\n  ".join(left))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--id", required=True)
    args = parser.parse_args()

    reason = skip_reason()
    if reason:
        print("Skipped: " + reason)
        return SKIPPED
    if installed():
        print("FAIL: %s is installed on this machine; remove it (apt-get purge %s) to run this test"
              % (PACKAGE, PACKAGE))
        return 1
    try:
        check(args.source, os.path.abspath(args.build), args.id)
    except (Failure, subprocess.CalledProcessError) as failure:
        print("FAIL: %s" % failure)
        return 1
    print("The package installed, started and was removed without a trace.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
