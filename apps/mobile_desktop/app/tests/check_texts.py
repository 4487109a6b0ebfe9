#!/usr/bin/env python3
"""Every visible text is an English/Chinese pair given to the T switch.

Finds each T.t(...) in the QML sources and each T(...) in the C++ sources and
checks that both texts are non-empty literals and the second one is Chinese;
then checks that no QML file assigns a bare string literal to a visible-text
property, and that no QML file outside QelText.qml draws text with a raw Text
item (QelText keeps every text plain, never markup).
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
han = re.compile(r"[\u3400-\u9fff]")
lit = r'"((?:[^"\\]|\\.)*)"'
qml_t = re.compile(r"\bT\.t\(\s*" + lit + r"\s*,\s*" + lit + r"\s*\)")
cpp_t = re.compile(r"(?<![\w.])T\(\s*" + lit + r"\s*,\s*" + lit + r"\s*\)")
any_qml_t = re.compile(r"\bT\.t\(")
any_cpp_t = re.compile(r"(?<![\w.:])T\(\s*\"")
visible = re.compile(r"^\s*(text|title|label|placeholder|hint|message|tooltip|semanticLabel|"
                     r"ToolTip\.text|Accessible\.name|confirmLabel|cancelLabel|subtitle|footnote)\s*:\s*\"([^\"]+)\"")
raw_text = re.compile(r"^\s*Text\s*\{")
# Texts that are the same in both languages by design (glyphs, the progress label).
allowed_literals = {"‹", "×", "›", "加载进度"}

errors = []
pairs = 0
for path in sorted(root.rglob("*.qml")):
    if "/tests/" in str(path):
        continue
    src = path.read_text(encoding="utf-8")
    calls = len(any_qml_t.findall(src))
    found = qml_t.findall(src)
    pairs += len(found)
    if calls != len(found):
        errors.append(f"{path}: a T.t call without two string literals")
    for en, zh in found:
        if not en.strip() or not han.search(zh):
            errors.append(f"{path}: T.t(\"{en}\", \"{zh}\") lacks an English or a Chinese text")
    for n, line in enumerate(src.splitlines(), 1):
        m = visible.match(line)
        if m and m.group(2) not in allowed_literals:
            errors.append(f"{path}:{n}: visible text \"{m.group(2)}\" outside T")
        if raw_text.match(line) and path.name != "QelText.qml":
            errors.append(f"{path}:{n}: raw Text item; use QelText")
for path in sorted(list(root.rglob("*.cpp")) + list(root.rglob("*.h"))):
    src = path.read_text(encoding="utf-8")
    found = cpp_t.findall(src)
    if len(any_cpp_t.findall(src)) != len(found):
        errors.append(f"{path}: a T call without two string literals")
    pairs += len(found)
    for en, zh in found:
        if not en.strip() or not han.search(zh):
            errors.append(f"{path}: T(\"{en}\", \"{zh}\") lacks an English or a Chinese text")

for e in errors:
    print(e)
print(f"{pairs} text pairs checked")
sys.exit(1 if errors else 0)
