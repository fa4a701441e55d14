#!/usr/bin/env python3
"""Checks that every #include points down the layer map, never up or sideways.

The core (src/) is a stack of layers, lowest first.  A folder may include its
own files and those of any folder in a lower layer.  Folders that share a layer
are siblings and never include one another.  The binding (python/src/) has its
own stack: the binding layer (core/), then the value conversions (convert/),
then one folder per Python submodule; a submodule folder never includes a
sibling.  Binding files may include any core header.  The folder of
quorvel.tables is a stack of its own (TABLES_LAYERS): its sub-folders include
one another only downward, and its own top-level files, the handle they all
work on, include none of them.  So is the core's query language, src/taql/
(TAQL_LAYERS), whose top-level files are the error and result every part
speaks in.

The table engine reaches the storage formats through the interface of
src/storage/ (below the formats, which implement it) and its registry of
storage managers: a file of src/table/ includes a format folder's header only
when it is listed in FORMAT_REGISTRY.  A new format is one folder, one line
of the registry and one entry of FORMAT_FOLDERS.

System calls on files, directories and the process are made only in
SYSTEM_CALL_FOLDERS: any other file of src/ or python/src/ that calls one of
SYSTEM_CALLS as `::name(` fails (comments aside).

Usage: check_layers.py [--root DIR]   (default: the repository holding this script)
Prints one line per offending include and exits 1 when there is any.
"""
import argparse
import pathlib
import re
import sys

# One folder per storage format.
FORMAT_FOLDERS = ["ssm", "ism", "tsm"]

# The files of src/table/ that may include a format folder: the registry of
# storage managers, which lists each format's entry.  Everything else of the
# table engine reaches the formats through the interface of src/storage/.
FORMAT_REGISTRY = {
    "table": {"storage_manager.cpp"},
}

# Lowest first.  The order inside the low layers is strict: each of those
# folders builds on the one before it.
CORE_LAYERS = [
    ["util"],
    ["aipsio"],
    ["types"],
    ["record"],
    ["tabledesc"],
    ["datafile"],
    # One entry per open directory, keyed one way, for every per-directory
    # object of the layers above (gates, lock files, stores, statement holds).
    ["opendir"],
    ["flushgate"],
    ["lockfile"],
    # The commit point of a flush: below the formats, whose writes it
    # observes without their knowing, and the table engine, which drives it.
    ["journal"],
    # The storage-manager interface and the neutral types it speaks in:
    # below the formats, which implement it, and the table engine, which
    # calls it.
    ["storage"],
    FORMAT_FOLDERS,
    ["table"],
    # The query language's date functions use the calendar of the units code.
    ["quanta"],
    ["taql", "astro"],
    ["measures"],
    ["images", "ms", "ascii"],
]

# src/taql/, lowest first.  "" is the files of taql/ itself: the error kind
# and the result a statement hands back, which every part speaks in.  The
# tokens and the syntax tree come next, then the values with their brief
# forms (built on the tokens' list form; the parser's messages show them),
# then the parser and the function library, which know nothing of each
# other, then the evaluator, and the statements (SELECT and the one way in,
# DDL, the write statements, their frame and result tables) last.
TAQL_LAYERS = [
    [""],
    ["syntax"],
    ["values"],
    ["parser", "functions"],
    ["eval"],
    ["statements"],
]

# The core's folders that are stacks of their own, with their layers.
CORE_NESTED = {"taql": TAQL_LAYERS}

BINDING_LAYERS = [
    ["core"],
    ["convert"],
    ["tables", "taql", "quanta", "measures", "images", "selftest"],
]

# quorvel.tables, lowest first.  "" is the files of tables/ itself: the
# handle on a table directory (its shared store, its locks, its lock options)
# and the value a Python object is stored as, which every part uses.  The
# column reads and writes come next, the keywords and descriptions (which find
# their columns through the column reads) above them, then TaQL and the
# directory operations; the class's method table and the submodule's assembly
# name everything and come last.
TABLES_LAYERS = [
    [""],
    ["columns"],
    ["keywords"],
    ["taql", "dirops"],
    ["module"],
]

# The binding's folders that are stacks of their own, with their layers.
BINDING_NESTED = {"tables": TABLES_LAYERS}

# The folders of src/ that make system calls; every other file reaches the
# system through them.
SYSTEM_CALL_FOLDERS = ["datafile", "flushgate", "lockfile", "opendir"]

# The C library's file, directory, memory-mapping and process calls.
SYSTEM_CALLS = [
    "open", "openat", "close", "fsync", "fdatasync", "pwrite", "pwritev", "pread", "preadv",
    "read", "write", "stat", "fstat", "lstat", "fstatat", "statx", "rename", "renameat",
    "renameat2", "unlink", "unlinkat", "mkdir", "rmdir", "mkdtemp", "flock", "fcntl", "mmap",
    "munmap", "madvise", "ftruncate", "fchmod", "realpath", "access", "getpid", "geteuid",
    "kill", "dup", "lseek", "posix_fadvise", "opendir", "fdopendir", "readdir", "closedir",
    "dirfd", "link", "symlink", "readlink", "chdir", "getcwd", "sync_file_range",
    "copy_file_range", "getrlimit", "sysconf", "statvfs",
]
SYSTEM_CALL = re.compile(r"(?<![A-Za-z0-9_:])::\s*(" + "|".join(SYSTEM_CALLS) + r")\s*\(")

# Comments, and the string and character literals (which may hold what
# looks like a comment or a call).
COMMENT_OR_STRING = re.compile(r"""
      "(?:\\.|[^"\\\n])*"      # a string literal
    | '(?:\\.|[^'\\\n])'       # a character literal
    | //[^\n]*                 # a line comment
    | /\*.*?\*/                # a block comment
""", re.S | re.X)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def ranks(layers):
    return {folder: rank for rank, layer in enumerate(layers) for folder in layer}


def direction(rank, folder, other, target):
    """What is wrong with `folder` including `target` of folder `other`, or
    None when the include points down the map."""
    if other not in rank:
        return f"includes \"{target}\" from a folder not on the layer map"
    if rank[other] == rank[folder]:
        return f"'{folder}' includes its sibling \"{target}\""
    if rank[other] > rank[folder]:
        return f"'{folder}' includes \"{target}\" from a higher layer"
    return None


def inner_folder(parts):
    """The sub-folder of a path below a nested stack's folder ("" for a file
    directly in it)."""
    return parts[0] if len(parts) > 1 else ""


def nested_problems(layers, folder, rel, target, where):
    """Offending includes inside a folder that is a stack of its own: `rel`
    (a file of `folder`) including `target`, also of `folder`."""
    mine = inner_folder(rel.parts[1:])
    theirs = inner_folder(pathlib.PurePosixPath(target).parts[1:])
    if mine == theirs:
        return []
    name = lambda sub: f"{folder}/{sub}" if sub else folder
    rank = {name(sub): r for sub, r in ranks(layers).items()}
    problem = direction(rank, name(mine), name(theirs), target)
    return [f"{where}: {problem}"] if problem else []


def outside_registry(folder, rel, other):
    """Whether a file `rel` of `folder` including from `other` goes round the
    registry of storage managers."""
    return (folder in FORMAT_REGISTRY and other in FORMAT_FOLDERS
            and "/".join(rel.parts[1:]) not in FORMAT_REGISTRY[folder])


def check_tree(root, base, layers, lower=None, nested=None):
    """Offending includes of the files below `base`, as printable lines.

    `lower`: this stack sits on the core, whose headers it may include (an
    include that names no file of this tree is a core header).
    `nested`: the folders that are stacks of their own, with their layers.
    """
    rank = ranks(layers)
    nested = nested or {}
    problems = []
    if not base.is_dir():
        return problems
    for path in sorted(base.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc") or not path.is_file():
            continue
        rel = path.relative_to(base)
        if len(rel.parts) < 2:
            continue  # a file at the top (the module's entry point) sees everything
        folder = rel.parts[0]
        if folder not in rank:
            problems.append(f"{path.relative_to(root)}: folder '{folder}' is not on the layer map")
            continue
        if folder in nested and inner_folder(rel.parts[1:]) not in ranks(nested[folder]):
            problems.append(f"{path.relative_to(root)}: folder '{folder}/{rel.parts[1]}' "
                            f"is not on the layer map")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if "/" not in target:
                continue  # a file of the same folder
            other = target.split("/", 1)[0]
            line = text.count("\n", 0, match.start()) + 1
            where = f"{path.relative_to(root)}:{line}"
            if other == folder:
                if folder in nested:
                    problems += nested_problems(nested[folder], folder, rel, target, where)
                continue
            if lower is not None and not (base / target).is_file():
                continue  # a core header, seen from the binding: always allowed
            problem = direction(rank, folder, other, target)
            if problem is None and lower is None and outside_registry(folder, rel, other):
                problem = (f"'{folder}' includes the format header \"{target}\" "
                           f"outside the storage-manager registry")
            if problem is not None:
                problems.append(f"{where}: {problem}")
    return problems


def without_comments(text):
    """`text` with its comments and literals blanked out, line breaks kept."""
    return COMMENT_OR_STRING.sub(lambda match: re.sub(r"[^\n]", " ", match.group(0)), text)


def system_call_problems(root):
    """Calls of the C library's system functions outside the folders that
    make them, as printable lines."""
    problems = []
    for base in (root / "src", root / "python" / "src"):
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".h", ".cpp", ".inc") or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if base.name == "src" and base.parent == root and \
                    path.relative_to(base).parts[0] in SYSTEM_CALL_FOLDERS:
                continue
            text = without_comments(path.read_text(encoding="utf-8", errors="replace"))
            for match in SYSTEM_CALL.finditer(text):
                line = text.count("\n", 0, match.start()) + 1
                problems.append(f"{rel}:{line}: calls ::{match.group(1)}() outside "
                                f"{', '.join(SYSTEM_CALL_FOLDERS)}")
    return problems


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args(argv)
    problems = check_tree(args.root, args.root / "src", CORE_LAYERS, nested=CORE_NESTED)
    problems += check_tree(args.root, args.root / "python" / "src", BINDING_LAYERS, lower=True,
                           nested=BINDING_NESTED)
    calls = system_call_problems(args.root)
    for line in problems + calls:
        print(line)
    if problems:
        print(f"{len(problems)} include(s) against the layer map", file=sys.stderr)
    if calls:
        print(f"{len(calls)} system call(s) outside the system-call layers", file=sys.stderr)
    return 1 if problems or calls else 0


if __name__ == "__main__":
    sys.exit(main())
