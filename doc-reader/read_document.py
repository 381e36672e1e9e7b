#!/usr/bin/env python3
"""Reads a document source.

  read_document.py list FILE    a list: CSV, or an XLSX workbook (every sheet)
  read_document.py docx FILE    a demand document in the structured template
  read_document.py spec FILE    the numbered sections of a specification

One JSON document (the document reading) goes to standard output; a file
that cannot be read gives status "FAILED" with the reason. Diagnostics go to
standard error. Every row and section carries a location a person can find
in the file: "Sheet1!B7", "line 12", "table 2, row 5", "section 3.2".
"""

import csv
import datetime
import decimal
import io
import json
import os
import re
import sys

# ------------------------------------------------------------------ lists


def _decode_text(data):
    for encoding in ("utf-8-sig", "cp950"):
        try:
            return data.decode(encoding)
        except UnicodeDecodeError:
            pass
    return data.decode("utf-8", errors="replace")


def _trim_cells(cells):
    while cells and cells[-1] == "":
        cells.pop()
    return cells


def read_csv(path):
    with open(path, "rb") as f:
        text = _decode_text(f.read())
    try:
        dialect = csv.Sniffer().sniff(text[:65536], delimiters=",;\t")
    except csv.Error:
        dialect = csv.excel
    reader = csv.reader(io.StringIO(text, newline=""), dialect)
    header, rows = None, []
    line = 1
    for record in reader:
        start, line = line, reader.line_num + 1
        cells = _trim_cells([c.strip() for c in record])
        if not cells:
            continue
        if header is None:
            header = cells
            continue
        rows.append({"location": "line %d" % start, "cells": cells})
    sheet = {"sheet": "CSV", "header": header or [], "rows": rows}
    return {"status": "SUCCEEDED", "sheets": [sheet]}


def _column_letters(n):
    out = ""
    while n > 0:
        n, r = divmod(n - 1, 26)
        out = chr(65 + r) + out
    return out


_DECIMALS = re.compile(r"0\.(0+)")


def _plain(d):
    """A decimal in plain notation without trailing fraction zeros."""
    text = format(d, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def shown(value, number_format):
    """A cell value as a spreadsheet shows it, for the common formats."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, datetime.datetime):
        if value.time() == datetime.time(0):
            return value.date().isoformat()
        return value.isoformat(sep=" ")
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, (int, float)):
        d = decimal.Decimal(format(value, ".15g")) if isinstance(value, float) else decimal.Decimal(value)
        fmt = (number_format or "General").split(";")[0]
        percent = "%" in fmt
        if percent:
            d *= 100
        m = _DECIMALS.search(fmt)
        if m:
            places = len(m.group(1))
        elif re.fullmatch(r"[#,]*0%?", fmt):
            places = 0
        else:
            places = None
        if places is not None:
            d = d.quantize(decimal.Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP)
            text = format(d, ",f" if "," in fmt else "f")
        else:
            text = _plain(d)
        return text + ("%" if percent else "")
    return str(value).strip()


def read_xlsx(path):
    import openpyxl  # Debian python3-openpyxl

    book = openpyxl.load_workbook(path, read_only=True, data_only=True)
    sheets = []
    try:
        for ws in book.worksheets:
            header, rows = None, []
            for row in ws.iter_rows(min_row=1, min_col=1):
                cells, first, number = [], None, None
                for col, cell in enumerate(row, start=1):
                    text = shown(getattr(cell, "value", None), getattr(cell, "number_format", None))
                    if text and first is None:
                        first, number = col, cell.row
                    cells.append(text)
                cells = _trim_cells(cells)
                if not cells:
                    continue
                if header is None:
                    header = cells
                    continue
                location = "%s!%s%d" % (ws.title, _column_letters(first), number)
                rows.append({"location": location, "cells": cells})
            sheets.append({"sheet": ws.title, "header": header or [], "rows": rows})
    finally:
        book.close()
    return {"status": "SUCCEEDED", "sheets": sheets}


def read_list(path):
    with open(path, "rb") as f:
        zipped = f.read(4) == b"PK\x03\x04"
    return read_xlsx(path) if zipped else read_csv(path)


# --------------------------------------------------------- Word documents


def _key(text):
    return re.sub(r"[\s:：_\-]+", "", text).lower()


# Column headings of the demand table, by the field they fill.
_COLUMNS = {
    "name": ("名稱", "品名", "項目名稱", "工項名稱", "name", "item", "itemname"),
    "specification": ("規格", "規格說明", "specification", "spec"),
    "unit": ("單位", "unit"),
    "quantity": ("數量", "quantity", "qty"),
    "supplyScope": ("供應範圍", "供料範圍", "範圍", "supplyscope", "scope"),
    "location": ("位置", "施作位置", "location"),
}
_FIELDS = list(_COLUMNS)
# Identification entries of the template, by the key they are reported under.
_IDENTIFICATION = {
    "project": ("工程名稱", "專案名稱", "project", "projectname"),
    "documentNumber": ("文件編號", "documentnumber", "documentno", "docno"),
    "revision": ("版次", "版本", "revision", "rev"),
    "date": ("日期", "date"),
}


def _lookup(table, text):
    k = _key(text)
    for name, words in table.items():
        if k in (_key(w) for w in words):
            return name
    return None


def _cell_texts(row):
    return [c.text.strip() for c in row.cells]


def read_docx_template(path):
    import docx  # Debian python3-docx

    document = docx.Document(path)
    identification = {}
    items, matched = [], False
    for paragraph in document.paragraphs:
        m = re.match(r"\s*([^:：]{1,20})[:：]\s*(.*\S)?\s*$", paragraph.text)
        if m and m.group(2):
            name = _lookup(_IDENTIFICATION, m.group(1))
            if name and name not in identification:
                identification[name] = m.group(2).strip()
    for t, table in enumerate(document.tables, start=1):
        rows = [_cell_texts(r) for r in table.rows]
        if not rows:
            continue
        columns = {}
        for i, heading in enumerate(rows[0]):
            field = _lookup(_COLUMNS, heading)
            if field and field not in columns:
                columns[field] = i
        if all(f in columns for f in ("name", "unit", "quantity")):
            matched = True
            for r, cells in enumerate(rows[1:], start=2):
                if not any(cells):
                    continue
                fields = {f: (cells[columns[f]] if f in columns and columns[f] < len(cells) else "")
                          for f in _FIELDS}
                items.append({"location": "table %d, row %d" % (t, r), "fields": fields})
            continue
        for cells in rows:
            if len(cells) >= 2:
                name = _lookup(_IDENTIFICATION, cells[0])
                if name and cells[1] and name not in identification:
                    identification[name] = cells[1]
    missing = [k for k in _IDENTIFICATION if k not in identification]
    out = {
        "status": "SUCCEEDED" if matched else "PARTIAL",
        "templateMatched": matched,
        "identification": identification,
        "missingIdentification": missing,
        "items": items,
    }
    if not matched:
        out["error"] = "no table with the columns name, unit and quantity"
    return out


_SECTION = re.compile(r"^\s*((?:\d+\.)*\d+)\.?[\s\u3000]+(\S.*?)\s*$")
_HEADING = re.compile(r"^(Heading|標題)\s*\d", re.I)


def read_spec(path):
    import docx  # Debian python3-docx

    document = docx.Document(path)
    sections, current = [], None
    for paragraph in document.paragraphs:
        text = paragraph.text.strip()
        if not text:
            continue
        style = paragraph.style.name if paragraph.style is not None else ""
        m = _SECTION.match(text)
        # A bare number starts a section only in a short title-like line, so
        # "2 layers of membrane shall ..." stays body text.
        numbered = m is not None and len(text) <= 200 and (
            "." in m.group(1) or (len(text) <= 60 and not text.endswith((".", "。"))))
        if numbered or _HEADING.match(style or ""):
            code, title = (m.group(1), m.group(2)) if numbered else (text, text)
            current = {"code": code, "title": title, "body": [], "location": "section " + code}
            sections.append(current)
        elif current is not None:
            current["body"].append(text)
    for s in sections:
        s["body"] = "\n".join(s["body"])
    out = {"status": "SUCCEEDED" if sections else "PARTIAL",
           "sections": sections, "tablesNotRead": len(document.tables)}
    if not sections:
        out["error"] = "no numbered sections or headings found"
    return out


# ------------------------------------------------------------------- main

COMMANDS = {"list": read_list, "docx": read_docx_template, "spec": read_spec}


def main(argv):
    if len(argv) != 3 or argv[1] not in COMMANDS:
        sys.stderr.write("usage: read_document.py list|docx|spec FILE\n")
        return 2
    try:
        os.stat(argv[2])
    except OSError as err:
        sys.stderr.write("read %s: %s\n" % (argv[2], err.strerror))
        return 1
    try:
        doc = COMMANDS[argv[1]](argv[2])
    except ImportError as err:
        sys.stderr.write("%s\n" % err)
        return 1
    except Exception as err:  # a damaged or foreign file
        doc = {"status": "FAILED", "error": "%s: %s" % (type(err).__name__, err)}
    out = sys.stdout.buffer
    out.write(json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
