#!/bin/sh
# The package installed by pip from the checkout into a fresh venv that sees
# Debian's packages, with nothing fetched; its fits must give the bits of the
# build's own package.
# Usage: venv_install.sh PYTHON SOURCE_DIR BUILD_PYTHON_DIR SCRATCH_DIR
set -eu
python=$1 source=$2 built=$3 scratch=$4

rm -rf "$scratch"
mkdir -p "$scratch"
"$python" -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/pip" install -q --disable-pip-version-check --no-build-isolation --no-index "$source/python"

fit='
import mixfit, numpy as np
counts = [0, 2, 9, 31, 60, 41, 14, 8, 17, 30, 22, 9, 3, 1]
for method in ("chi2", "lsq", "ml", "ml-scaled"):
    r = mixfit.fit(counts, [4.0, 9.5], x0=0.5, method=method)
    print(method, np.concatenate([r.sigma, r.mean, r.area]).view(np.uint32).tolist(), r.status)
'
cd "$scratch"
installed=$("$scratch/venv/bin/python" -c "import mixfit; print(mixfit.__file__)")
case $installed in
  "$scratch"/venv/*) ;;
  *) echo "mixfit came from $installed, not from the venv"; exit 1 ;;
esac
"$scratch/venv/bin/python" -c "$fit" > venv.txt
PYTHONPATH=$built "$python" -c "$fit" > build.txt
cat venv.txt
cmp venv.txt build.txt

# The version pip installed under is the one the module reports, the build's.
version='
import importlib.metadata, mixfit
print(importlib.metadata.version("mixfit"), mixfit.__version__)
'
"$scratch/venv/bin/python" -c "$version" > versions.txt
built_version=$(PYTHONPATH=$built "$python" -c "import mixfit; print(mixfit.__version__)")
echo "$built_version $built_version" | cmp - versions.txt
