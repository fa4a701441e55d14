"""The include-direction check: fails on an include that points up the layer
map or sideways between siblings, passes once it is gone, passes on this tree."""
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = REPO / "scripts" / "check_layers.py"


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)],
                          capture_output=True, text=True, timeout=60)


def write(root, rel, text):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.fixture
def fake_tree(tmp_path):
    write(tmp_path, "src/util/bytes.h", "#pragma once\n")
    write(tmp_path, "src/ssm/file.h", '#pragma once\n#include "util/bytes.h"\n')
    write(tmp_path, "src/ism/file.h", '#pragma once\n#include "util/bytes.h"\n')
    write(tmp_path, "src/storage/ops.h", '#pragma once\n#include "util/bytes.h"\n')
    write(tmp_path, "src/table/table.h", '#pragma once\n#include "storage/ops.h"\n')
    write(tmp_path, "src/table/storage_manager.cpp", '#include "ssm/file.h"\n#include "ism/file.h"\n')
    write(tmp_path, "python/src/core/binding.h", '#pragma once\n#include "table/table.h"\n')
    write(tmp_path, "python/src/tables/module.cpp", '#include "core/binding.h"\n')
    write(tmp_path, "python/src/quanta/module.cpp", '#include "core/binding.h"\n')
    return tmp_path


BAD_INCLUDES = [
    ("src/util/bytes.h", "table/table.h", "src/util/bytes.h:2: 'util' includes \"table/table.h\" from a higher layer"),
    ("src/ism/file.h", "ssm/file.h", "src/ism/file.h:3: 'ism' includes its sibling \"ssm/file.h\""),
    ("src/storage/ops.h", "ssm/file.h", "src/storage/ops.h:3: 'storage' includes \"ssm/file.h\" from a higher layer"),
    ("src/table/table.h", "ism/file.h",
     "src/table/table.h:3: 'table' includes the format header \"ism/file.h\" outside the storage-manager registry"),
    ("python/src/core/binding.h", "tables/module.cpp",
     "python/src/core/binding.h:3: 'core' includes \"tables/module.cpp\" from a higher layer"),
    ("python/src/quanta/module.cpp", "tables/module.cpp",
     "python/src/quanta/module.cpp:2: 'quanta' includes its sibling \"tables/module.cpp\""),
]


def fails_then_passes_when_removed(tree, where, target, message):
    fails_with_line_then_passes(tree, where, f'#include "{target}"', message)


def fails_with_line_then_passes(tree, where, added, message):
    assert run_check(tree).returncode == 0
    path = tree / where
    good = path.read_text()
    path.write_text(good + added + "\n")
    bad = run_check(tree)
    assert bad.returncode == 1
    assert bad.stdout.splitlines() == [message]
    path.write_text(good)
    assert run_check(tree).returncode == 0


@pytest.mark.parametrize("where, target, message", BAD_INCLUDES)
def test_bad_include_fails_then_passes_when_removed(fake_tree, where, target, message):
    fails_then_passes_when_removed(fake_tree, where, target, message)


def test_folder_missing_from_the_map_fails(fake_tree):
    write(fake_tree, "src/newthing/a.h", "#pragma once\n")
    result = run_check(fake_tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == ["src/newthing/a.h: folder 'newthing' is not on the layer map"]


def test_binding_may_include_core_headers_of_any_layer(fake_tree):
    write(fake_tree, "python/src/core/errors.cpp", '#include "table/table.h"\n#include "util/bytes.h"\n')
    assert run_check(fake_tree).returncode == 0


def test_table_file_outside_the_registry_including_a_format_fails(fake_tree):
    write(fake_tree, "src/table/storage_manager.cpp", '#include "ssm/file.h"\n')
    assert run_check(fake_tree).returncode == 0
    write(fake_tree, "src/table/flush_steps.cpp", '#include "table/table.h"\n#include "ism/file.h"\n')
    result = run_check(fake_tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "src/table/flush_steps.cpp:2: 'table' includes the format header \"ism/file.h\" "
        "outside the storage-manager registry"]
    write(fake_tree, "src/table/flush_steps.cpp", '#include "table/table.h"\n')
    assert run_check(fake_tree).returncode == 0


def test_this_tree_keeps_to_the_map():
    result = run_check(REPO)
    assert result.returncode == 0, result.stdout


@pytest.fixture
def tables_tree(fake_tree):
    """The fake tree with quorvel.tables split into its stack: the handle in
    the folder itself, then columns, keywords, TaQL and directory operations,
    the assembly last."""
    write(fake_tree, "python/src/tables/handle.h", '#pragma once\n#include "core/binding.h"\n')
    write(fake_tree, "python/src/tables/columns/read.h", '#pragma once\n#include "tables/handle.h"\n')
    write(fake_tree, "python/src/tables/keywords/keywords.cpp", '#include "tables/columns/read.h"\n')
    write(fake_tree, "python/src/tables/taql/taql.h", '#pragma once\n#include "tables/columns/read.h"\n')
    write(fake_tree, "python/src/tables/dirops/dirops.h", '#pragma once\n#include "tables/handle.h"\n')
    write(fake_tree, "python/src/tables/module/module.cpp",
          '#include "tables/dirops/dirops.h"\n#include "tables/taql/taql.h"\n')
    return fake_tree


BAD_TABLES_INCLUDES = [
    ("python/src/tables/handle.h", "tables/columns/read.h",
     "python/src/tables/handle.h:3: 'tables' includes \"tables/columns/read.h\" from a higher layer"),
    ("python/src/tables/columns/read.h", "tables/keywords/keywords.cpp",
     "python/src/tables/columns/read.h:3: 'tables/columns' includes \"tables/keywords/keywords.cpp\" "
     "from a higher layer"),
    ("python/src/tables/taql/taql.h", "tables/dirops/dirops.h",
     "python/src/tables/taql/taql.h:3: 'tables/taql' includes its sibling \"tables/dirops/dirops.h\""),
    ("python/src/tables/dirops/dirops.h", "tables/module/module.cpp",
     "python/src/tables/dirops/dirops.h:3: 'tables/dirops' includes \"tables/module/module.cpp\" "
     "from a higher layer"),
    ("python/src/tables/columns/read.h", "tables/misc/misc.h",
     "python/src/tables/columns/read.h:3: includes \"tables/misc/misc.h\" from a folder not on the "
     "layer map"),
]


@pytest.fixture
def taql_tree(fake_tree):
    """The fake tree with the core's query language split into its stack:
    the error in the folder itself, then the tokens, the values, the parser
    and the functions (siblings), the evaluator, the statements last; a
    higher core folder sees all of it."""
    write(fake_tree, "src/taql/error.h", '#pragma once\n#include "util/bytes.h"\n')
    write(fake_tree, "src/taql/syntax/token.h", '#pragma once\n#include "taql/error.h"\n')
    write(fake_tree, "src/taql/values/value.h", '#pragma once\n#include "taql/syntax/token.h"\n')
    write(fake_tree, "src/taql/parser/parser.h", '#pragma once\n#include "taql/values/value.h"\n')
    write(fake_tree, "src/taql/functions/functions.h", '#pragma once\n#include "taql/values/value.h"\n')
    write(fake_tree, "src/taql/eval/eval.h", '#pragma once\n#include "taql/functions/functions.h"\n')
    write(fake_tree, "src/taql/statements/select.h", '#pragma once\n#include "taql/eval/eval.h"\n')
    write(fake_tree, "src/taql/statements/select.cpp",
          '#include "taql/statements/select.h"\n#include "taql/parser/parser.h"\n#include "table/table.h"\n')
    write(fake_tree, "src/images/image.cpp", '#include "taql/statements/select.h"\n')
    return fake_tree


BAD_TAQL_INCLUDES = [
    ("src/taql/error.h", "taql/syntax/token.h",
     "src/taql/error.h:3: 'taql' includes \"taql/syntax/token.h\" from a higher layer"),
    ("src/taql/syntax/token.h", "taql/values/value.h",
     "src/taql/syntax/token.h:3: 'taql/syntax' includes \"taql/values/value.h\" from a higher layer"),
    ("src/taql/parser/parser.h", "taql/functions/functions.h",
     "src/taql/parser/parser.h:3: 'taql/parser' includes its sibling \"taql/functions/functions.h\""),
    ("src/taql/eval/eval.h", "taql/statements/select.h",
     "src/taql/eval/eval.h:3: 'taql/eval' includes \"taql/statements/select.h\" from a higher layer"),
    ("src/taql/values/value.h", "taql/misc/misc.h",
     "src/taql/values/value.h:3: includes \"taql/misc/misc.h\" from a folder not on the layer map"),
    ("src/taql/syntax/token.h", "images/image.cpp",
     "src/taql/syntax/token.h:3: 'taql' includes \"images/image.cpp\" from a higher layer"),
]


# The folders that are stacks of their own, each on its fake tree.
BAD_NESTED_INCLUDES = ([("tables_tree", *case) for case in BAD_TABLES_INCLUDES]
                       + [("taql_tree", *case) for case in BAD_TAQL_INCLUDES])


@pytest.mark.parametrize("tree, where, target, message", BAD_NESTED_INCLUDES)
def test_nested_folders_include_only_downward(request, tree, where, target, message):
    fails_then_passes_when_removed(request.getfixturevalue(tree), where, target, message)


@pytest.mark.parametrize("tree, where, message", [
    ("tables_tree", "python/src/tables/misc/misc.h",
     "python/src/tables/misc/misc.h: folder 'tables/misc' is not on the layer map"),
    ("taql_tree", "src/taql/misc/misc.h", "src/taql/misc/misc.h: folder 'taql/misc' is not on the layer map"),
])
def test_nested_folder_missing_from_its_stack_fails(request, tree, where, message):
    root = request.getfixturevalue(tree)
    write(root, where, "#pragma once\n")
    result = run_check(root)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [message]


# A system call outside datafile, flushgate, lockfile and opendir.
OUTSIDE = "outside datafile, flushgate, lockfile, opendir"
BAD_SYSTEM_CALLS = [
    ("src/table/table.h", "inline int size(int fd) { struct stat st; return ::fstat(fd, &st); }",
     f"src/table/table.h:{{line}}: calls ::fstat() {OUTSIDE}"),
    ("src/util/bytes.h", "inline long id() { return :: getpid (); }",
     f"src/util/bytes.h:{{line}}: calls ::getpid() {OUTSIDE}"),
    ("python/src/tables/module.cpp", "void f(const char* p) { (void)::unlink(p); }",
     f"python/src/tables/module.cpp:{{line}}: calls ::unlink() {OUTSIDE}"),
    ("src/ssm/file.h", "inline long pages() { return ::sysconf(_SC_PHYS_PAGES); }",
     f"src/ssm/file.h:{{line}}: calls ::sysconf() {OUTSIDE}"),
]


@pytest.mark.parametrize("where, added, message", BAD_SYSTEM_CALLS)
def test_system_call_outside_the_file_layers_fails(fake_tree, where, added, message):
    # The call is added as the file's last line.
    line = len((fake_tree / where).read_text().splitlines()) + 1
    fails_with_line_then_passes(fake_tree, where, added, message.format(line=line))


ALLOWED_SYSTEM_CALLS = [
    ("src/datafile/datafile.cpp", "int f(int fd) { return ::fsync(fd); }"),
    ("src/opendir/registry.cpp", "int f(const char* p) { struct stat st; return ::stat(p, &st); }"),
    ("src/table/table.h", "// unlike ::open(), this never follows a link\n/* nor ::stat( */"),
    ("src/table/table.h", 'const char* kText = "::rename(";'),
    ("src/table/table.h", "void f() { std::rename(a, b); fs::remove(p); file.read(buf); ::std::max(1, 2); }"),
]


@pytest.mark.parametrize("where, text", ALLOWED_SYSTEM_CALLS)
def test_system_calls_where_allowed_pass(fake_tree, where, text):
    write(fake_tree, where, text + "\n")
    result = run_check(fake_tree)
    assert result.returncode == 0, result.stdout
