#!/usr/bin/env python3
"""Reads a document source.

  read_document.py list FILE    a list: CSV, or an XLSX workbook (every sheet)
  read_document.py docx FILE    a demand document in the structured template
  read_document.py spec FILE    the numbered sections of a specification

One JSON document (the document reading) goes to standard output; a file
that cannot be read gives status "FAILED" with the reason. Diagnostics go to
standard error. Every row and section carries a location a person can find
in the file: "Sheet1!B7", "line 12", "table 2, row 5", "section 3.2".

Bounds, so that no file makes the reader grow without end:
- A workbook or Word file (a zip archive) is inflated once, counting the
  bytes as they come out whatever the archive declares, before any part of
  it is parsed: it may inflate to at most RFQ_READER_INFLATE_LIMIT bytes
  (default 256 MiB) and to at most RFQ_READER_INFLATE_RATIO times its own
  size (default 100).
- A list is read row by row and its reading written out as it grows (to a
  temporary file once large); a reading past 256 MiB, more than the server
  takes, is refused.
"""

import csv
import datetime
import decimal
import io
import json
import os
import re
import shutil
import sys
import tempfile
import zipfile


class Refused(Exception):
    """A file the reader will not read; the text says why."""


# ------------------------------------------------------------------ bounds


def _setting(name, default, kind):
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = kind(text)
    except ValueError:
        value = 0
    if not value > 0:
        raise SystemExit("%s must be a positive number, not %r" % (name, text))
    return value


def _size_text(n):
    return "%d MiB" % (n >> 20) if n % (1 << 20) == 0 else "%d bytes" % n


def check_inflation(path):
    """Refuses a zip archive whose parts inflate past the limits, before any
    of them is parsed. Every part is inflated once and its bytes counted as
    they come out, so a part whose declared size lies stops at the limit."""
    if not zipfile.is_zipfile(path):
        return  # the library says what the file is
    limit = _setting("RFQ_READER_INFLATE_LIMIT", 256 << 20, int)
    ratio = _setting("RFQ_READER_INFLATE_RATIO", 100, float)
    allowed = ratio * os.path.getsize(path)
    total = 0
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            # Other methods inflate a whole block at once, unbounded.
            if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                raise Refused("%s: compression method %d is not read" % (info.filename, info.compress_type))
            with archive.open(info) as part:
                while True:
                    chunk = part.read(1 << 20)
                    if not chunk:
                        break
                    total += len(chunk)
                    if total > limit:
                        raise Refused("the file inflates to more than %s (at %s)"
                                      % (_size_text(limit), info.filename))
                    if total > allowed:
                        raise Refused("the file inflates to more than %g times its size (at %s)"
                                      % (ratio, info.filename))


# The server takes no more reading than this.
READING_LIMIT = 256 << 20


def _json(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


# A text as json.dumps writes it (without escaping non-ASCII).
_text_json = json.encoder.encode_basestring


class Sheets:
    """The sheets of a list, written out row by row as they are read: kept
    in memory while small, in a temporary file beyond."""

    def __init__(self):
        self.file = tempfile.SpooledTemporaryFile(max_size=16 << 20)
        self.size = 0
        self.sheets = 0
        self.rows = 0
        self.pending = []
        self.pending_chars = 0

    def _write(self, text):
        self.pending.append(text)
        self.pending_chars += len(text)
        if self.pending_chars > 1 << 16:
            self._flush()

    def _flush(self):
        data = "".join(self.pending).encode("utf-8")
        self.pending, self.pending_chars = [], 0
        self.size += len(data)
        if self.size > READING_LIMIT:
            raise Refused("the list is too large: its reading passes %s" % _size_text(READING_LIMIT))
        self.file.write(data)

    def begin(self, name, header):
        self._write('%s{"sheet":%s,"header":%s,"rows":[' % ("," if self.sheets else "", _json(name), _json(header)))
        self.sheets += 1
        self.rows = 0

    def row(self, location, cells):
        # Cells are texts: written as json.dumps would, without its cost per call.
        self._write('%s{"location":%s,"cells":[%s]}' % (
            "," if self.rows else "", _text_json(location), ",".join(map(_text_json, cells))))
        self.rows += 1

    def end(self):
        self._write("]}")
        self._flush()

    def write_to(self, out):
        out.write(b'{"status":"SUCCEEDED","sheets":[')
        self.file.seek(0)
        shutil.copyfileobj(self.file, out, 1 << 20)
        out.write(b"]}")


# ------------------------------------------------------------------ lists


def _trim_cells(cells):
    while cells and cells[-1] == "":
        cells.pop()
    return cells


def read_csv(path):
    # The first encoding the whole file decodes in, read as it streams by.
    for encoding, errors in (("utf-8-sig", "strict"), ("cp950", "strict"), ("utf-8", "replace")):
        try:
            return _read_csv(path, encoding, errors)
        except UnicodeDecodeError:
            continue


def _text(path, encoding, errors):
    return io.TextIOWrapper(open(path, "rb"), encoding=encoding, errors=errors, newline="")


def _read_csv(path, encoding, errors):
    with _text(path, encoding, errors) as text:
        sample = text.read(65536)
    try:
        dialect = csv.Sniffer().sniff(sample, delimiters=",;\t")
    except csv.Error:
        dialect = csv.excel
    sheets = Sheets()
    with _text(path, encoding, errors) as text:
        reader = csv.reader(text, dialect)
        header = None
        line = 1
        for record in reader:
            start, line = line, reader.line_num + 1
            cells = _trim_cells([c.strip() for c in record])
            if not cells:
                continue
            if header is None:
                header = cells
                sheets.begin("CSV", header)
                continue
            sheets.row("line %d" % start, cells)
    if header is None:
        sheets.begin("CSV", [])
    sheets.end()
    return sheets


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

    check_inflation(path)
    book = openpyxl.load_workbook(path, read_only=True, data_only=True)
    sheets = Sheets()
    try:
        for ws in book.worksheets:
            header = None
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
                    sheets.begin(ws.title, header)
                    continue
                sheets.row("%s!%s%d" % (ws.title, _column_letters(first), number), cells)
            if header is None:
                sheets.begin(ws.title, [])
            sheets.end()
    finally:
        book.close()
    return sheets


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

    check_inflation(path)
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

    check_inflation(path)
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


def _without_folders(text, path):
    """The text with the file named by its base name only: the folders are
    the server's."""
    name = os.path.basename(path)
    for full in sorted({os.path.abspath(path), path}, key=len, reverse=True):
        text = text.replace(full, name)
    return text


def main(argv):
    if len(argv) != 3 or argv[1] not in COMMANDS:
        sys.stderr.write("usage: read_document.py list|docx|spec FILE\n")
        return 2
    path = argv[2]
    try:
        os.stat(path)
    except OSError as err:
        sys.stderr.write("read %s: %s\n" % (os.path.basename(path), err.strerror))
        return 1
    try:
        doc = COMMANDS[argv[1]](path)
    except ImportError as err:
        sys.stderr.write("%s\n" % err)
        return 1
    except MemoryError:
        raise
    except Refused as err:
        doc = {"status": "FAILED", "error": _without_folders(str(err), path)}
    except Exception as err:  # a damaged or foreign file
        doc = {"status": "FAILED", "error": _without_folders("%s: %s" % (type(err).__name__, err), path)}
    out = sys.stdout.buffer
    if isinstance(doc, Sheets):
        doc.write_to(out)
    else:
        out.write(_json(doc).encode("utf-8"))
    out.flush()
    return 0


NO_MEMORY = b"the reader exceeded its memory limit\n"


def run():
    try:
        code = main(sys.argv)
    except MemoryError:
        code = None
    except Exception as err:  # a plain line: a traceback would show the server's folders
        text = "read_document.py: %s: %s" % (type(err).__name__, err)
        if len(sys.argv) > 2:
            text = _without_folders(text, sys.argv[2])
        sys.stderr.write(text + "\n")
        return 1
    if code is None:
        # Written without allocating: memory is what ran out.
        os.write(2, NO_MEMORY)
        os._exit(1)
    return code


if __name__ == "__main__":
    sys.exit(run())
