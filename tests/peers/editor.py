"""Stands in for a retoucher's image editor saving a file: it writes part of the file, pauses with the file still open
for writing (a large export, a slow drive), then writes the rest and closes it.

    editor.py --source FILE --target FILE [--first N] [--pause SECONDS]

The bytes of --source are appended to --target, which is made when missing: the first N of them (all of them without
--first), then, after the pause, the rest. Without --pause the editor waits for a line on standard input instead, and
ends without writing the rest when standard input closes (the test is gone).

Standard output: "held" once the file is open and the first part written, "closed" once the rest is written and the
file closed.
"""
import argparse
import os
import sys
import time


def say(word):
    sys.stdout.write(word + "\n")
    sys.stdout.flush()


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--first", type=int)
    parser.add_argument("--pause", type=float)
    args = parser.parse_args()

    with open(args.source, "rb") as source:
        content = source.read()
    first = len(content) if args.first is None else args.first

    fd = os.open(args.target, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    write_all(fd, content[:first])
    say("held")
    if args.pause is not None:
        time.sleep(args.pause)
    elif not sys.stdin.readline():
        os._exit(1)
    write_all(fd, content[first:])
    os.close(fd)
    say("closed")


if __name__ == "__main__":
    main()
