"""The layer check: the tree as committed passes, and each kind of fault
planted into a copy of it is reported."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "layercheck")


def run(src):
    return subprocess.run(["/usr/bin/python3", SCRIPT, src], capture_output=True, text=True)


def test_the_tree_keeps_the_rule():
    result = run(os.path.join(ROOT, "src"))
    assert result.returncode == 0, result.stdout


# (file written into the copy, its text, what the check must say)
PLANTED = [
    ("base/planted.cpp", '#include "proxy/pipeline.h"\n',
     'base/planted.cpp: includes "proxy/pipeline.h" from the higher layer proxy/'),
    ("filter/planted.cpp", '#include "scan/clamav.h"\n',
     'filter/planted.cpp: includes "scan/clamav.h" from scan/, a folder of its own rank'),
    ("http/planted.cpp", '#include "header.h"\n',
     'http/planted.cpp: includes "header.h" without its folder'),
    ("planted.cpp", "int x;\n", "planted.cpp: not inside a layer folder"),
]


@pytest.mark.parametrize("path,text,message", PLANTED)
def test_a_planted_fault_is_reported(tmp_path, path, text, message):
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "src"), src)
    (src / path).write_text(text)
    result = run(str(src))
    assert result.returncode == 1
    assert message in result.stdout.splitlines()


def test_a_loop_inside_a_folder_is_reported(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "src"), src)
    # log includes hash, hash includes log: each include is allowed alone
    with open(src / "base" / "log.cpp", "a") as f:
        f.write('#include "base/hash.h"\n')
    with open(src / "base" / "hash.cpp", "a") as f:
        f.write('#include "base/log.h"\n')
    result = run(str(src))
    assert result.returncode == 1
    assert "loop between modules: base/hash <-> base/log" in result.stdout
