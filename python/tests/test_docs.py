"""The Python examples of the README and docs/ run as scripts, as a reader
would save and run them. Those for the Windows DLLs need Windows and are
left out."""

import ast
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def examples():
    """(name, code) of every ```python block, named by file and line."""
    found = []
    for path in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        text = path.read_text()
        for match in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M):
            line = text.count("\n", 0, match.start()) + 1
            found.append((f"{path.relative_to(ROOT)}:{line}", match.group(1)))
    return found


EXAMPLES = [(name, code) for name, code in examples() if "WinDLL" not in code]


def test_the_examples_are_found():
    assert len(EXAMPLES) >= 3 and any("LocalCluster" in code for _, code in EXAMPLES)


@pytest.mark.parametrize("name,code", EXAMPLES, ids=[name for name, _ in EXAMPLES])
def test_an_example_runs_as_a_script(request, tmp_path, name, code):
    # An example of what the library's entry refuses so far skips, saying so.
    if "bounds=" in code:
        request.getfixturevalue("engine_fits_bounds")
    if "weights=" in code or "variances=" in code:
        request.getfixturevalue("engine_fits_variances")
    script = tmp_path / "example.py"
    script.write_text(code)
    env = dict(os.environ, MPLBACKEND="Agg")
    # In a session of its own, so that a hung example goes with its workers.
    child = subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _, errors = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == 0, errors


# Dask's worker processes import the script that started them: one that
# does anything outside the main guard would do it again in every worker.
@pytest.mark.parametrize("name,code", [e for e in EXAMPLES if "LocalCluster" in e[1]],
                         ids=[name for name, code in EXAMPLES if "LocalCluster" in code])
def test_a_cluster_example_does_all_under_the_main_guard(name, code):
    for statement in ast.parse(code).body:
        guard = isinstance(statement, ast.If) and ast.unparse(statement.test) == "__name__ == '__main__'"
        assert guard or isinstance(statement, (ast.Import, ast.ImportFrom, ast.FunctionDef)), ast.unparse(statement)


def c_examples():
    """(name, code, printed) of every ```c block that is a whole program
    (one with a main, not for Windows), with the output shown after it under
    "It prints:" where there is one."""
    found = []
    for path in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        text = path.read_text()
        for match in re.finditer(r"^```c\n(.*?)^```\n(?:\nIt prints:\n\n```\n(.*?)^```)?", text, re.S | re.M):
            code, printed = match.group(1), match.group(2)
            if "int main" in code and "windows.h" not in code:
                line = text.count("\n", 0, match.start()) + 1
                found.append((f"{path.relative_to(ROOT)}:{line}", code, printed))
    return found


C_EXAMPLES = c_examples()


@pytest.mark.parametrize("name,code,printed", C_EXAMPLES, ids=[name for name, _, _ in C_EXAMPLES])
def test_a_c_example_compiles_runs_and_prints_what_it_shows(tmp_path, name, code, printed):
    library = Path(os.environ["MIXFIT_LIBRARY"]).resolve()
    source = tmp_path / "example.c"
    source.write_text(code)
    program = tmp_path / "example"
    subprocess.run(["cc", "-std=c99", "-Wall", "-Werror", f"-I{ROOT / 'include'}", str(source), str(library),
                    f"-Wl,-rpath,{library.parent}", "-o", str(program)], check=True)
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    if printed is not None:
        assert run.stdout == printed
