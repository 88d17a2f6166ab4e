#!/bin/sh
# flake8 and mypy over the engine (bridge/) and its Python tests, with the
# committed .flake8 and mypy.ini: python-lint.sh PYTHON SOURCE_DIR CACHE_DIR
set -u
python=$1
cache=$3
cd "$2" || exit 2
status=0
"$python" -m flake8 bridge tests/engine tests/browserhost tests/desktop/*.py || status=1
# mypy.ini names bridge/ itself; each test folder goes on its own, since
# every one has a conftest module of its own (the engine was checked above).
"$python" -m mypy --cache-dir "$cache" || status=1
for folder in tests/engine tests/browserhost tests/desktop; do
    "$python" -m mypy --cache-dir "$cache" --follow-imports silent "$folder"/*.py || status=1
done
exit $status
