#!/usr/bin/env python3
"""Fills a folder with small junk approval files as another local user.

    flood_folder.py FOLDER COUNT UID

Runs as root, takes UID (group and user) before it writes anything, then makes COUNT files named
like approval records ("<uuid>.json"), a few bytes each, that no listing can use. Prints the
number of files made.
"""
import os
import sys
import uuid


def main() -> int:
    folder, count, uid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    body = b'{"flood":1}'
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    for _ in range(count):
        made = os.open(f"{uuid.uuid4()}.json", flags, 0o644, dir_fd=fd)
        os.write(made, body)
        os.close(made)
    os.close(fd)
    print(count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
