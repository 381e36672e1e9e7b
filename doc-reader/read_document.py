#!/usr/bin/env python3
"""Reads a document source.

  read_document.py list FILE    a list: CSV, or an XLSX workbook (every sheet)
  read_document.py docx FILE    a demand document in the structured template
  read_document.py spec FILE    the numbered sections of a specification

One JSON document (the document reading) goes to standard output; a file
that cannot be read gives status "FAILED" with the reason. Diagnostics go to
standard error. Every row and section carries a location a person can find
in the file: "Sheet1!B7", "line 12", "table 2, row 5", "section 3.2".

A workbook gives the values its cells store, never the text a format shows:
a number its exact decimal text (to the 15 significant digits a spreadsheet
keeps), a date its ISO date or date-time, an elapsed time its [h]:mm:ss, a
boolean TRUE or FALSE, an error value its text. Every cell present in a
sheet is read, whatever range the sheet states. A formula without a stored
result leaves its cell empty and the reading PARTIAL, naming the cells.

A CSV list is read in the first of these encodings that decodes it whole:
UTF-8 (with or without a byte order mark), UTF-16 with a byte order mark,
Big5 (code page 950), Windows-1252. The one used is the reading's
"encoding".

Bounds, so that no file makes the reader grow without end:
- A workbook or Word file (a zip archive) is inflated once, counting the
  bytes as they come out whatever the archive declares, before any part of
  it is parsed: it may inflate to at most RFQ_READER_INFLATE_LIMIT bytes
  (default 256 MiB), and once past RFQ_READER_INFLATE_FLOOR bytes (default
  32 MiB) to at most RFQ_READER_INFLATE_RATIO times its own size (default
  100). Its XML parts are then parsed as they stream; none may declare a
  document type.
- A list is read row by row and its reading written out as it grows (to a
  temporary file once large); a reading past 256 MiB, more than the server
  takes, is refused.
"""

import codecs
import csv
import datetime
import decimal
import io
import json
import math
import os
import posixpath
import re
import shutil
import sys
import tempfile
import urllib.parse
import xml.parsers.expat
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
    # Below the floor the ratio is not asked: a small workbook of
    # repetitive cells deflates far better than any ratio worth setting.
    floor = _setting("RFQ_READER_INFLATE_FLOOR", 32 << 20, int)
    allowed = max(ratio * os.path.getsize(path), floor)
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
        self.status = "SUCCEEDED"
        self.error = None
        self.encoding = None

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
        head = '{"status":%s' % _json(self.status)
        if self.error is not None:
            head += ',"error":%s' % _json(self.error)
        if self.encoding is not None:
            head += ',"encoding":%s' % _json(self.encoding)
        out.write((head + ',"sheets":[').encode("utf-8"))
        self.file.seek(0)
        shutil.copyfileobj(self.file, out, 1 << 20)
        out.write(b"]}")


# ------------------------------------------------------------------ lists


def _trim_cells(cells):
    while cells and cells[-1] == "":
        cells.pop()
    return cells


# An OLE compound file: an encrypted workbook, or an Excel 97-2003 one.
_COMPOUND = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


def _refuse_compound(path):
    # An encrypted workbook is a compound file whose package is the stream
    # named EncryptedPackage; the directory naming it may stand anywhere.
    name = "EncryptedPackage".encode("utf-16-le")
    tail = b""
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            if name in tail + chunk:
                raise Refused("the workbook is encrypted")
            tail = chunk[-len(name):]
    raise Refused("the file is a compound document (such as an Excel 97-2003 workbook), "
                  "which is not read: save it as XLSX or CSV")


# Tried in this order; the first that decodes the whole file is used.
_ENCODINGS = (
    ("utf-8-sig", "UTF-8", None),
    ("utf-16", "UTF-16LE", b"\xff\xfe"),
    ("utf-16", "UTF-16BE", b"\xfe\xff"),
    ("cp950", "Big5", None),
    ("cp1252", "Windows-1252", None),
)


def _decodes(path, codec):
    """True when the whole file decodes in the codec and holds no NUL: a
    file with NULs is text in none of the encodings tried."""
    decoder = codecs.getincrementaldecoder(codec)("strict")
    try:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if "\0" in decoder.decode(chunk, final=not chunk):
                    return False
                if not chunk:
                    return True
    except UnicodeDecodeError:
        return False


def _encoding(path):
    with open(path, "rb") as f:
        head = f.read(4)
    for codec, name, bom in _ENCODINGS:
        if (bom is None or head.startswith(bom)) and _decodes(path, codec):
            return codec, name, "strict"
    return "utf-8-sig", "UTF-8 with undecodable bytes replaced", "replace"


def read_csv(path):
    codec, name, errors = _encoding(path)
    sheets = _read_csv(path, codec, errors)
    sheets.encoding = name
    return sheets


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
            if any("\0" in c for c in cells):
                raise Refused("line %d holds a NUL character: the file is not text in "
                              "UTF-8, UTF-16, Big5 or Windows-1252" % start)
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


def _plain(d):
    """A decimal in plain notation without trailing fraction zeros."""
    text = format(d, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


_INTEGER = re.compile(r"[+-]?[0-9]{1,300}\Z")
# Wide enough for any exponent a file may write.
_WIDE = decimal.Context(prec=15, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)


def number_text(stored):
    """The decimal text of a number cell's stored value. A spreadsheet keeps
    15 significant digits: an integer is kept whole, any other number to 15
    digits, so a value typed as 435.84 and stored as 435.84000000000003
    reads 435.84. Plain notation within the range of the stored numbers;
    beyond it (a file may write anything) exponent notation."""
    text = stored.strip()
    try:
        d = decimal.Decimal(text)
    except decimal.InvalidOperation:
        return text
    if not d.is_finite():
        return text
    if _INTEGER.match(text):
        return _plain(d)
    f = float(d)
    if (f != 0 and math.isfinite(f)) or d.is_zero():
        return _plain(decimal.Decimal(format(f, ".15g")))
    # Past the range of a double: 15 digits in exponent notation.
    return str(_WIDE.plus(d).normalize(_WIDE))


_EPOCH_1900 = datetime.datetime(1899, 12, 30)
_EPOCH_1904 = datetime.datetime(1904, 1, 1)


def date_text(value, epoch):
    """A date serial as an ISO date, date-time or time; None out of range."""
    try:
        day, fraction = divmod(value, 1)
        diff = datetime.timedelta(milliseconds=round(fraction * 86400000))
        if 0 <= value < 1 and diff.days == 0:
            minutes, seconds = divmod(diff.seconds, 60)
            return datetime.time(minutes // 60, minutes % 60, seconds, diff.microseconds).isoformat()
        if 0 < value < 60 and epoch == _EPOCH_1900:
            day += 1  # the 1900 system counts a 29 February 1900
        dt = epoch + datetime.timedelta(days=day) + diff
    except (OverflowError, ValueError):
        return None
    if dt.time() == datetime.time(0):
        return dt.date().isoformat()
    return dt.isoformat(sep=" ")


def duration_text(value):
    """Days as elapsed [h]:mm:ss, milliseconds shown when there are any."""
    if not abs(value) < 1e9:
        return None
    ms = round(abs(value) * 86400000)
    seconds, ms = divmod(ms, 1000)
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    text = "%s%d:%02d:%02d" % ("-" if value < 0 and (hours or minutes or seconds or ms) else "",
                               hours, minutes, seconds)
    return text + ("." + ("%03d" % ms).rstrip("0") if ms else "")


def iso_text(stored):
    """An ISO 8601 date cell (type "d") as a date, date-time or time."""
    text = stored.strip()
    plain = text[:-1] if text.endswith("Z") else text
    try:
        dt = datetime.datetime.fromisoformat(plain)
    except ValueError:
        try:
            return datetime.time.fromisoformat(plain).isoformat()
        except ValueError:
            return text
    if dt.time() == datetime.time(0):
        return dt.date().isoformat()
    return dt.replace(tzinfo=None).isoformat(sep=" ")


# Built-in number formats that show a date or time: the common ones and the
# East Asian ones (27-36, 50-58), which a workbook names by number only.
_DATE_FORMATS = frozenset(list(range(14, 23)) + list(range(27, 37)) + [45, 47] + list(range(50, 59)))
_DURATION_FORMATS = frozenset([46])
# Quoted text, escaped characters, fill and padding, and bracketed colours
# and locales, which never make a format a date.
_FORMAT_NOISE = re.compile(r'"[^"]*"|\\.|[_*].|\[(?![hms]+\])[^\]]*\]', re.I)
_ELAPSED = re.compile(r"\[(h+|m+|s+)\]", re.I)
_DATE_PARTS = re.compile(r"[dmyhs]", re.I)


def format_kind(number_format_id, code):
    """"date", "duration" or None (a plain number) for a number format."""
    if code is None:
        if number_format_id in _DURATION_FORMATS:
            return "duration"
        return "date" if number_format_id in _DATE_FORMATS else None
    first = _FORMAT_NOISE.sub("", code.split(";")[0])
    if first.strip().lower() == "general":
        return None
    if _ELAPSED.search(first):
        return "duration"
    return "date" if _DATE_PARTS.search(first) else None


# The main namespace of a workbook, transitional and strict; parts written
# without a namespace are read too.
_MAIN = frozenset(["http://schemas.openxmlformats.org/spreadsheetml/2006/main",
                   "http://purl.oclc.org/ooxml/spreadsheetml/main", ""])
_RELATIONSHIP_ID = frozenset(["http://schemas.openxmlformats.org/officeDocument/2006/relationships id",
                              "http://purl.oclc.org/ooxml/officeDocument/relationships id"])
# Characters a workbook writes as _xHHHH_.
_ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")


def _unescape(match):
    code = int(match.group(1), 16)
    return match.group(0) if code == 0 or 0xD800 <= code < 0xE000 else chr(code)


def _xstring(text):
    return _ESCAPE.sub(_unescape, text) if "_x" in text else text


def _split(name):
    ns, _, local = name.rpartition(" ")
    return ns, local


def _no_doctype(*_):
    raise Refused("an XML part declares a document type, which is not read")


def _parse(archive, part, start, end=None, text=None):
    """Streams one XML part through the handlers."""
    parser = xml.parsers.expat.ParserCreate(namespace_separator=" ")
    parser.StartDoctypeDeclHandler = _no_doctype
    parser.buffer_text = True
    parser.buffer_size = 1 << 16
    parser.StartElementHandler = start
    if end is not None:
        parser.EndElementHandler = end
    if text is not None:
        parser.CharacterDataHandler = text
    try:
        with archive.open(part) as stream:
            parser.ParseFile(stream)
    except xml.parsers.expat.ExpatError as err:
        raise Refused("%s is not well-formed XML: %s" % (part, err))


class _Package:
    """The parts of a zip package, found by name whatever their letter case."""

    def __init__(self, archive):
        self.archive = archive
        self.names = {}
        for name in archive.namelist():
            self.names.setdefault(name.lower(), name)

    def part(self, name):
        return self.names.get(name.lstrip("/").lower())

    def relationships(self, part):
        """The relationships of a part: (kind, target part name) by id, the
        kind being the last word of the relationship type."""
        folder, _, base = part.rpartition("/")
        rels = self.part("%s_rels/%s.rels" % (folder + "/" if folder else "", base))
        found = {}
        if rels is None:
            return found

        def start(name, attrs):
            if _split(name)[1] != "Relationship" or attrs.get("TargetMode") == "External":
                return
            target = urllib.parse.unquote(attrs.get("Target", ""))
            if target.startswith("/"):
                resolved = target.lstrip("/")
            else:
                resolved = posixpath.normpath(posixpath.join(folder, target))
            found[attrs.get("Id", "")] = (attrs.get("Type", "").rpartition("/")[2], resolved)

        _parse(self.archive, rels, start)
        return found


def _workbook(package):
    """The worksheets (name, part) in order and the date system's epoch."""
    book = "xl/workbook.xml"
    for kind, target in package.relationships("").values():
        if kind == "officeDocument":
            book = target
    if package.part(book) is None:
        raise Refused("the file is not a workbook: it has no workbook part")
    book = package.part(book)
    sheets, epoch = [], [_EPOCH_1900]

    def start(name, attrs):
        ns, local = _split(name)
        if ns not in _MAIN:
            return
        if local == "sheet":
            rid = next((v for k, v in attrs.items() if k in _RELATIONSHIP_ID), "")
            sheets.append((attrs.get("name", ""), rid))
        elif local == "workbookPr" and attrs.get("date1904", "").strip().lower() in ("1", "true"):
            epoch[0] = _EPOCH_1904

    _parse(package.archive, book, start)
    rels = package.relationships(book)
    worksheets = []
    for title, rid in sheets:
        if rid not in rels:
            raise Refused("the workbook names sheet %s without its part" % title)
        kind, target = rels[rid]
        if kind != "worksheet":
            continue  # chart and dialog sheets hold no cells
        part = package.part(target)
        if part is None:
            raise Refused("the workbook names a sheet part that is missing: %s" % target)
        worksheets.append((title, part))
    parts = {kind: target for kind, target in rels.values()}
    return worksheets, epoch[0], parts.get("styles"), parts.get("sharedStrings")


def _format_kinds(package, part):
    """The kind of number format ("date", "duration" or None) of each cell
    style, by its index."""
    if part is None or package.part(part) is None:
        return []
    codes, formats = {}, []
    depth = {"cellXfs": 0}

    def start(name, attrs):
        ns, local = _split(name)
        if ns not in _MAIN:
            return
        if local == "numFmt":
            try:
                codes[int(attrs.get("numFmtId", ""))] = attrs.get("formatCode", "")
            except ValueError:
                pass
        elif local == "cellXfs":
            depth["cellXfs"] += 1
        elif local == "xf" and depth["cellXfs"]:
            try:
                formats.append(int(attrs.get("numFmtId", "0") or 0))
            except ValueError:
                formats.append(0)

    def end(name):
        if _split(name)[1] == "cellXfs":
            depth["cellXfs"] -= 1

    _parse(package.archive, package.part(part), start, end)
    return [format_kind(n, codes.get(n)) for n in formats]


def _shared_strings(package, part):
    strings = []
    if part is None or package.part(part) is None:
        return strings
    state = {"si": None, "t": False, "phonetic": 0}

    def start(name, attrs):
        local = _split(name)[1]
        if local == "si":
            state["si"] = []
        elif local == "rPh":
            state["phonetic"] += 1  # a reading aid, not the text
        elif local == "t" and state["si"] is not None and not state["phonetic"]:
            state["t"] = True

    def end(name):
        local = _split(name)[1]
        if local == "si":
            strings.append(_xstring("".join(state["si"])))
            state["si"] = None
        elif local == "rPh":
            state["phonetic"] -= 1
        elif local == "t":
            state["t"] = False

    def text(data):
        if state["t"]:
            state["si"].append(data)

    _parse(package.archive, package.part(part), start, end, text)
    return strings


_CELL = re.compile(r"([A-Za-z]{1,3})([0-9]{1,7})\Z")
_LAST_COLUMN = 16384
_LAST_ROW = 1048576
# Cells named in the text of a reading with formulas left unresolved.
_NAMED_CELLS = 10


class _SheetReader:
    """Reads one worksheet's cells as its XML streams by: only the cells
    present cost anything, whatever range the sheet states."""

    def __init__(self, title, strings, kinds, epoch, sheets, unresolved):
        self.title = title
        self.strings = strings
        self.kinds = kinds
        self.epoch = epoch
        self.sheets = sheets
        self.unresolved = unresolved  # [count, names]
        self.header = None
        self.in_data = False
        self.row_number = 0
        self.row_given = False
        self.column = 0
        self.values = {}
        self.pending = []
        self.cell = None
        self.buffer = None
        self.phonetic = 0

    def _where(self, column, row):
        return "%s!%s%d" % (self.title, _column_letters(column), row)

    def start(self, name, attrs):
        ns, local = _split(name)
        if not self.in_data:
            if local == "sheetData" and ns in _MAIN:
                self.in_data = True
            return
        if local == "c":
            ref = attrs.get("r")
            if ref:
                m = _CELL.match(ref)
                if m is None:
                    raise Refused("%s: %r is not a cell reference" % (self.title, ref))
                column = 0
                for ch in m.group(1).upper():
                    column = column * 26 + ord(ch) - 64
                if column > _LAST_COLUMN or int(m.group(2)) > _LAST_ROW:
                    raise Refused("%s: cell %s is beyond the last cell of a sheet (XFD1048576)"
                                  % (self.title, ref))
                if not self.values and not self.pending and not self.row_given:
                    self.row_number = int(m.group(2))
                self.column = column
            else:
                self.column += 1
                if self.column > _LAST_COLUMN:
                    raise Refused("%s: row %d has cells beyond the last column (XFD)"
                                  % (self.title, self.row_number))
            self.cell = [attrs.get("t", "n"), attrs.get("s"), None, False, None]  # type, style, value, formula, inline
        elif local == "row":
            ref = attrs.get("r")
            self.row_given = bool(ref)
            if ref:
                try:
                    self.row_number = int(ref)
                except ValueError:
                    raise Refused("%s: %r is not a row number" % (self.title, ref))
            else:
                self.row_number += 1
            if not 0 < self.row_number <= _LAST_ROW:
                raise Refused("%s: row %d is beyond the last row of a sheet (1048576)"
                              % (self.title, self.row_number))
            self.column = 0
        elif self.cell is not None:
            if local == "v":
                self.buffer = []
            elif local == "f":
                self.cell[3] = True
            elif local == "is":
                self.cell[4] = []
            elif local == "rPh":
                self.phonetic += 1
            elif local == "t" and self.cell[4] is not None and not self.phonetic:
                self.buffer = self.cell[4]

    def end(self, name):
        if not self.in_data:
            return
        local = _split(name)[1]
        if local == "v" and self.cell is not None:
            self.cell[2] = "".join(self.buffer) if self.buffer is not None else ""
            self.buffer = None
        elif local == "t":
            self.buffer = None
        elif local == "rPh":
            self.phonetic -= 1
        elif local == "c" and self.cell is not None:
            text = self._value(*self.cell)
            if text:
                self.values[self.column] = text
            elif self.cell[3] and self.cell[2] is None and self.cell[4] is None:
                self.pending.append(self.column)
            self.cell = None
        elif local == "row":
            self._row()
        elif local == "sheetData":
            self.in_data = False

    def text(self, data):
        if self.buffer is not None:
            self.buffer.append(data)

    def _value(self, kind, style, value, formula, inline):
        if kind == "inlineStr" and inline is not None:
            return _xstring("".join(inline)).strip()
        if not value:
            return ""
        if kind == "s":
            try:
                return self.strings[int(value)].strip()
            except (ValueError, IndexError):
                raise Refused("%s: cell %s names shared string %r, which the workbook lacks"
                              % (self.title, self._where(self.column, self.row_number), value))
        if kind in ("str", "inlineStr"):
            return _xstring(value).strip()
        if kind == "b":
            return "TRUE" if value.strip().lower() in ("1", "true") else "FALSE"
        if kind == "e":
            return value.strip()
        if kind == "d":
            return iso_text(value)
        shown = None
        if style:
            try:
                format_kind = self.kinds[int(style)]
            except (ValueError, IndexError):
                format_kind = None
            if format_kind is not None:
                try:
                    number = float(value)
                except ValueError:
                    number = None
                if number is not None and math.isfinite(number):
                    shown = (date_text(number, self.epoch) if format_kind == "date"
                             else duration_text(number))
        return shown if shown is not None else number_text(value)

    def _row(self):
        values, pending = self.values, self.pending
        if values or pending:
            width = max(max(values, default=0), max(pending, default=0))
            cells = [""] * width
            for column, text in values.items():
                cells[column - 1] = text
            first = min(min(values, default=width), min(pending, default=width))
            for column in pending:
                self.unresolved[0] += 1
                if len(self.unresolved[1]) < _NAMED_CELLS:
                    self.unresolved[1].append(self._where(column, self.row_number))
            if self.header is None:
                self.header = cells
                self.sheets.begin(self.title, cells)
            else:
                self.sheets.row(self._where(first, self.row_number), cells)
            self.values, self.pending = {}, []
        self.row_given = False


def read_xlsx(path):
    check_inflation(path)
    sheets = Sheets()
    unresolved = [0, []]
    read_any = False
    with zipfile.ZipFile(path) as archive:
        package = _Package(archive)
        worksheets, epoch, styles, strings = _workbook(package)
        kinds = _format_kinds(package, styles)
        strings = _shared_strings(package, strings)
        for title, part in worksheets:
            reader = _SheetReader(title, strings, kinds, epoch, sheets, unresolved)
            _parse(archive, part, reader.start, reader.end, reader.text)
            if reader.header is None:
                sheets.begin(title, [])
            else:
                read_any = True
            sheets.end()
    if not read_any:
        sheets.status = "FAILED"
        sheets.error = "no sheet of the workbook holds a value"
    elif unresolved[0]:
        more = unresolved[0] - len(unresolved[1])
        sheets.status = "PARTIAL"
        sheets.error = "formulas without a stored result: " + ", ".join(unresolved[1]) + (
            " and %d more" % more if more else "")
    return sheets


def read_list(path):
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(_COMPOUND):
        _refuse_compound(path)
    return read_xlsx(path) if head.startswith(b"PK\x03\x04") else read_csv(path)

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


def _table_rows(table):
    """The cell texts of each row of a Word table, one per grid column: a
    cell spanning columns repeats, a vertically merged one repeats the text
    above. Each row and cell is walked once (the library's own accessors
    rebuild the whole table for every row)."""
    from docx.oxml.simpletypes import ST_Merge
    from docx.table import _Cell

    rows, above = [], []
    for tr in table._tbl.tr_lst:
        row = []
        for tc in tr.tc_lst:
            merged = tc.vMerge == ST_Merge.CONTINUE
            text = None if merged else _Cell(tc, table).text
            for _ in range(tc.grid_span):
                if merged:
                    text = above[len(row)] if len(row) < len(above) else ""
                row.append(text)
        above = row
        rows.append([c.strip() for c in row])
    return rows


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
        rows = _table_rows(table)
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
