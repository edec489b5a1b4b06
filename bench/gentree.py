#!/usr/bin/env python3
"""Generate a benchmark content tree for hyphae, deterministically.

usage: gentree.py SHAPE N DEST
       gentree.py --version

Shapes:
  nested  N hyphae, 12 subpages per page, filled level by level (the root
          holds the 12 top pages); each page has revision "0" (hypha markup,
          no binary) and revisions "1" and "2" (image/png with a small "b").
  wide    N hyphae side by side in the root, one revision each.
  deep    a chain of N nested directories with one-letter names; the last
          one is the only hypha.

The same arguments always give the same tree, byte for byte. DEST must not
exist; the tree is built beside it and renamed into place when complete, so
an interrupted run never leaves a half-made tree under DEST.
"""

import json
import multiprocessing
import os
import shutil
import sys

# Bump when the trees change, so that cached trees are made anew.
VERSION = 1

FANOUT = 12
# Letters only: a page name with a digit would be taken for a revision.
WORDS = ["Apple", "Birch", "cedar", "dune", "ember", "Fern",
         "grove", "harbor", "iris", "juniper", "kelp", "lichen"]
AUTHORS = ["alice", "bob", "carol", "dmitri", "erin"]
TAGS = ["fruit", "red", "tree", "draft", "plant", "photo", "todo", "wiki"]
BASE_TIME = 1700000000

# A 1x1 PNG followed by filler: a small, fixed binary for every "b".
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
    "0000000d49444154789c6360f8cfc0f01f0005000201e2d4a8f20000000049454e44"
    "ae426082")
FILLER = bytes(range(256)) * 2


def letters(n):
    """n >= 0 as a lowercase bijective base-26 word: 0 -> "", 1 -> "a"."""
    s = ""
    while n > 0:
        n -= 1
        s = chr(ord("a") + n % 26) + s
        n //= 26
    return s


def page_name(k):
    # Siblings are k = 12g .. 12g+11, so the word alone is unique among them;
    # the suffix makes names unique across the tree, as in a real wiki.
    return WORDS[k % FANOUT] + letters(k // FANOUT)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def text(k, rev):
    lines = [f"# {page_name(k)}, revision {rev}", ""]
    n = 2 + (k * 7 + rev) % 5
    for i in range(n):
        lines.append(f"Line {i} of page {page_name(k)}: see [[{page_name(k // 3)}]] "
                     f"and the {TAGS[(k + i) % len(TAGS)]} notes.")
    return ("\n".join(lines) + "\n").encode()


def revision(dirpath, k, rev, binary):
    os.mkdir(dirpath)
    meta = {
        "name": page_name(k),
        "createdAt": BASE_TIME + k * 60 + rev * 3600,
        "mimeType": "image/png" if binary else "application/x-hypha",
        "markup": "mycomarkup",
        "tags": [TAGS[(k + j) % len(TAGS)] for j in range(k % 3 + 1)],
        "author": AUTHORS[(k + rev) % len(AUTHORS)],
        "comment": "first draft" if rev == 0 else f"upload {rev}",
    }
    write(os.path.join(dirpath, "m.json"), json.dumps(meta).encode())
    write(os.path.join(dirpath, "t.txt"), text(k, rev))
    if binary:
        start = (k + rev) % 256
        write(os.path.join(dirpath, "b"), PNG + FILLER[start:start + 64 + k % 128])


def hypha(dirpath, k, name_path, children, revisions):
    """A hypha directory; name_path is its name as the tool derives it."""
    os.mkdir(dirpath)
    meta = {
        "createdAt": BASE_TIME + k * 60,
        "deleted": k % 50 == 49,
        "ChildrenNames": children,
    }
    if k % 4 == 0:  # some pages record their name, most leave it derived
        meta = {"name": name_path, **meta}
    write(os.path.join(dirpath, "mm.json"), json.dumps(meta).encode())
    for rev in range(revisions):
        revision(os.path.join(dirpath, str(rev)), k, rev, binary=rev > 0)


def name_path(k):
    """Page k's name as the tool derives it: "/top/child/..."."""
    parent = k // FANOUT - 1
    return (name_path(parent) if parent >= 0 else "") + "/" + page_name(k)


def nested_subtree(root, n, top):
    # Level by level: page k's children are 12(k+1) .. 12(k+1)+11, so a
    # parent is always made before its children.
    level = [top]
    while level:
        for k in level:
            first = FANOUT * (k + 1)
            children = [page_name(c) for c in range(first, min(first + FANOUT, n))]
            hypha(root + name_path(k), k, name_path(k), children, revisions=3)
        level = [c for k in level for c in range(FANOUT * (k + 1), min(FANOUT * (k + 2), n))]


def nested(root, n):
    # Creating files is what takes the time; the 12 top subtrees are
    # independent, so they are made in parallel.
    tops = range(min(n, FANOUT))
    with multiprocessing.Pool(min(len(tops), os.cpu_count() or 1)) as pool:
        pool.starmap(nested_subtree, [(root, n, top) for top in tops])


def wide(root, n):
    for k in range(n):
        hypha(os.path.join(root, page_name(k)), k, "/" + page_name(k), [], revisions=1)


def deep(root, n):
    path, name = root, ""
    for depth in range(n - 1):
        name += "/" + chr(ord("a") + depth % 26)
        path = root + name
        os.mkdir(path)
    name += "/" + chr(ord("a") + (n - 1) % 26)
    hypha(root + name, 0, name, [], revisions=1)


SHAPES = {"nested": nested, "wide": wide, "deep": deep}


def main(argv):
    if argv[1:] == ["--version"]:
        print(VERSION)
        return 0
    if len(argv) != 4 or argv[1] not in SHAPES or not argv[2].isdigit() or int(argv[2]) < 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    shape, n, dest = argv[1], int(argv[2]), argv[3].rstrip("/")
    if os.path.exists(dest):
        print(f"gentree.py: {dest} already exists", file=sys.stderr)
        return 1
    tmp = f"{dest}.part{os.getpid()}"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    SHAPES[shape](tmp, n)
    os.rename(tmp, dest)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
