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


@pytest.mark.parametrize("where, target, message", BAD_INCLUDES)
def test_bad_include_fails_then_passes_when_removed(fake_tree, where, target, message):
    assert run_check(fake_tree).returncode == 0
    path = fake_tree / where
    good = path.read_text()
    path.write_text(good + f'#include "{target}"\n')
    bad = run_check(fake_tree)
    assert bad.returncode == 1
    assert bad.stdout.splitlines() == [message]
    path.write_text(good)
    assert run_check(fake_tree).returncode == 0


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
