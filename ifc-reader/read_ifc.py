#!/usr/bin/env python3
"""Reads an IFC model in STEP text (ISO 10303-21; IFC2X_FINAL, IFC2X3, IFC4, IFC4X3).

  read_ifc.py observe FILE        the observation document
  read_ifc.py entity FILE STEPID  one entity's attributes

Only explicit quantity sets are read; no geometry is computed. The file is
read once, in chunks; of the DATA section only the entities the observation
needs are kept (geometry, presentation and properties are counted and
passed over), so memory follows what is kept, never the size of the file or
of its longest string. A string, comment or statement left open at the end
of the file is an error. One JSON document goes to standard output;
diagnostics go to standard error.
"""

import decimal
import json
import os
import re
import secrets
import shutil
import struct
import sys
import tempfile

if sys.version_info < (3, 11):
    sys.stderr.write("read_ifc.py needs Python 3.11 or newer\n")
    sys.exit(2)

D = decimal.Decimal

# ---------------------------------------------------------------- STEP text

CHUNK = 1 << 20
# A statement longer than this is followed piece by piece instead of being
# matched whole in the buffer.
LONG = 1 << 20
# The head of a statement ("#12 = IFCWALL(") is looked for in its first bytes.
WINDOW = 4096
# The first read of the file; tests move every chunk boundary with it.
FIRST = CHUNK
# Of a statement without an instance number (a header statement, a keyword)
# its text, comments made blanks, is given up to this length: more than any
# header needs, while a hostile one costs no more memory than this.
NO_ID_TEXT = 1 << 20


def _test_chunks():
    """READ_IFC_CHUNK="SIZE,FIRST[,LONG]", for tests only: read FIRST bytes,
    then SIZE at a time, and follow statements longer than LONG (default
    SIZE) piece by piece, their heads looked for in min(LONG, 4096) bytes.
    Whatever the boundaries, the output is the same."""
    global CHUNK, LONG, WINDOW, FIRST
    setting = os.environ.get("READ_IFC_CHUNK")
    if not setting:
        return
    v = [int(x) for x in setting.split(",")]
    if len(v) not in (2, 3) or min(v) < 1:
        raise ValueError("READ_IFC_CHUNK: want SIZE,FIRST[,LONG]")
    CHUNK, FIRST = v[0], v[1]
    LONG = v[2] if len(v) == 3 else v[0]
    WINDOW = min(WINDOW, LONG)


# The pieces of STEP text, written so that every byte can be read in only
# one way: a match that fails (a statement cut by the end of the buffer)
# then fails in time linear in what it passed, and no reading of a string
# can end it where another reading would not. Possessive and atomic forms
# are not used: the Python 3.11 of Debian 12 gets some of them wrong.
#
# A string: "''" is a quote inside it; "\S\" takes the next character
# whatever it is, a quote too (exporters write "\S\'" for the code page's
# byte 0xA7); the other directives ("\\", "\X\", "\X2\", "\X4\", "\X0\",
# "\P?\") are read whole, so the backslash that ends one never begins
# another; a lone backslash is itself.
_STR = (rb"'[^'\\]*(?:(?:''|\\(?:\\|S\\[\s\S]|X[024]\\|X\\|P[A-Za-z]\\"
        rb"|(?!\\|S\\|X[024]\\|X\\|P[A-Za-z]\\)))[^'\\]*)*'(?!')")
_COMMENT = rb"/\*[^*]*\*+(?:[^/*][^*]*\*+)*/"
# One statement found whole in the buffer: white space and comments before
# it, then (group 1) the statement up to its ";": its head (group 2) with the
# instance number (3), "(" of an entity written in parts (4) and the class
# name (5). Strings and comments may hold ";".
_STATEMENT = re.compile(
    rb"\s*(?:" + _COMMENT + rb"\s*)*(?!\s|/\*)"
    rb"((\#(\d+)\s*=\s*(\(?)\s*(?:([A-Za-z][A-Za-z0-9_]*)(?![A-Za-z0-9_]))?)?"
    rb"[^';/]*(?:(?:" + _STR + rb"|" + _COMMENT + rb"|/(?!\*))[^';/]*)*);"
)
_HEAD = re.compile(rb"\#(\d+)\s*=\s*(\(?)\s*([A-Za-z][A-Za-z0-9_]*)?")
_SPACE = re.compile(rb"\s*")
_SPECIAL = re.compile(rb"[';/]")
_IN_STRING = re.compile(rb"['\\]")
# A backslash in a string and the directive it begins, if any.
_DIRECTIVE = re.compile(rb"\\(?:\\|S\\[\s\S]|X[024]\\|X\\|P[A-Za-z]\\)?")
# A whole statement's text in pieces, to make its comments blanks.
_PIECES = re.compile(rb"[^'/]+|" + _STR + rb"|(" + _COMMENT + rb")|[\s\S]")
_SCHEMA = re.compile(rb"FILE_SCHEMA\s*\(\s*\(\s*'([^']*)'", re.I)
_DATA = re.compile(rb"DATA\s*")

_TOKEN = re.compile(
    r"\s*(?:(?P<str>" + _STR.decode("ascii") + r")|(?P<ref>#\d+)|(?P<enum>\.[A-Za-z0-9_]+\.)"
    r"|(?P<num>[+-]?(?:\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?))"
    r"|(?P<name>[A-Za-z][A-Za-z0-9_]*)|(?P<bin>\"[0-9A-Fa-f]*\")|(?P<comment>/\*.*?\*/)"
    r"|(?P<p>[()$*,]))",
    re.S,
)

NO_DATA = "no DATA section: not an IFC file in STEP text"


def _no_id_text(text):
    """The text of a statement without an instance number as it is given:
    each comment a blank, cut at NO_ID_TEXT."""
    if b"/*" in text:
        text = b"".join(b" " if m.group(1) else m.group(0) for m in _PIECES.finditer(text))
    return text[:NO_ID_TEXT]


class Statements:
    """The statements of STEP text, read from a binary file in chunks.

    Iterating gives (id, name, complex, text) for each statement: the
    instance number (None for a statement without "#id ="), the class name as
    written (b"" when none), whether the entity is written in parts
    ("#1=(A(...)B(...))"), and its text: for an instance, its attribute list
    when `wanted(id, name)` says so, else None; for a statement without an
    instance number, its text as `_no_id_text` gives it. Only wanted
    instances are ever held whole. A string, comment or statement still open
    at the end of the file raises ValueError naming the line it began on.
    """

    def __init__(self, f):
        self.f = f
        self.wanted = lambda ident, name: False
        self.buf = b""
        self.pos = 0
        self.base = 0  # file offset of buf[0]
        self.eof = False
        self.read_any = False
        self.started = 0  # file offset of the statement given last

    def _fill(self, keep_from):
        """Drops the buffer before keep_from and reads on; False at the end."""
        if self.eof:
            return False
        chunk = self.f.read(CHUNK if self.read_any else FIRST)
        self.read_any = True
        if not chunk:
            self.eof = True
            return False
        self.base += keep_from
        self.buf = self.buf[keep_from:] + chunk
        self.pos = max(self.pos - keep_from, 0)
        return True

    def __iter__(self):
        match = _STATEMENT.match
        while True:
            buf = self.buf
            m = match(buf, self.pos)
            if m is None:
                if len(buf) - self.pos < LONG and self._fill(self.pos):
                    continue
                item = self._piecewise()
                if item is None:
                    return
                yield item
                continue
            self.pos = m.end()
            self.started = self.base + m.start(1)
            ident = m.group(3)
            if ident is None:
                yield None, b"", False, _no_id_text(buf[m.start(1):m.end(1)])
                continue
            ident = int(ident)
            name = m.group(5) or b""
            parts = bool(m.group(4))
            if self.wanted(ident, name):
                yield ident, name, parts, buf[m.start(4) if parts else m.end(2):m.end(1)]
            else:
                yield ident, name, parts, None

    def _piecewise(self):
        """The next statement when it does not stand whole in the buffer:
        followed chunk by chunk, held only when wanted. None at the end."""
        # White space and comments before it.
        while True:
            self.pos = _SPACE.match(self.buf, self.pos).end()
            if self.pos == len(self.buf):
                if self._fill(self.pos):
                    continue
                return None
            if self.buf.startswith(b"/*", self.pos):
                opened = self.base + self.pos
                p = self.pos + 2
                while True:
                    j = self.buf.find(b"*/", p)
                    if j >= 0:
                        self.pos = j + 2
                        break
                    # The last byte may begin the "*/".
                    self.pos = max(p, len(self.buf) - 1)
                    if not self._fill(self.pos):
                        raise self._error("unterminated comment", opened)
                    p = 0
                continue
            if self.buf.endswith(b"/") and self.pos == len(self.buf) - 1 and self._fill(self.pos):
                continue
            break

        # The statement: its head from its first bytes.
        while len(self.buf) - self.pos < WINDOW and self._fill(self.pos):
            pass
        buf, start = self.buf, self.pos
        opened = self.started = self.base + start
        h = _HEAD.match(buf, start, start + WINDOW)
        ident, name, parts, seg = None, b"", False, start
        if h is not None:
            ident = int(h.group(1))
            name = h.group(3) or b""
            parts = bool(h.group(2))
            seg = h.start(2) if parts else h.end()
        # Kept: a wanted instance whole, a statement without one with its
        # comments made blanks, up to NO_ID_TEXT.
        keep = h is None or self.wanted(ident, name)
        blanks = h is None
        pieces = []
        kept = 0

        def take(piece):
            nonlocal kept
            if blanks:
                if kept >= NO_ID_TEXT:
                    return
                piece = piece[:NO_ID_TEXT - kept]
            pieces.append(piece)
            kept += len(piece)

        state = 0  # 0 outside strings and comments, 1 in a string, 2 in a comment
        at = opened
        p = start
        while True:
            more = False
            if state == 0:
                m = _SPECIAL.search(buf, p)
                if m is None:
                    p, more = len(buf), True
                else:
                    j = m.start()
                    c = buf[j]
                    if c == 0x3B:  # ;
                        end = j
                        break
                    if c == 0x27:  # '
                        state, at, p = 1, self.base + j, j + 1
                    elif j + 1 == len(buf) and not self.eof:
                        p, more = j, True
                    elif buf.startswith(b"*", j + 1):
                        state, at, p = 2, self.base + j, j + 2
                        if keep and blanks:
                            take(buf[seg:j])
                            take(b" ")
                    else:
                        p = j + 1
            elif state == 1:
                m = _IN_STRING.search(buf, p)
                if m is None:
                    p, more = len(buf), True
                else:
                    j = m.start()
                    if buf[j] == 0x5C:  # a backslash: its directive is read whole
                        if len(buf) - j < 4 and not self.eof:
                            p, more = j, True
                        else:
                            p = _DIRECTIVE.match(buf, j).end()
                    elif j + 1 == len(buf) and not self.eof:
                        p, more = j, True
                    elif buf.startswith(b"'", j + 1):
                        p = j + 2
                    else:
                        state, p = 0, j + 1
            else:
                j = buf.find(b"*/", p)
                if j < 0:
                    p, more = max(p, len(buf) - 1), True
                else:
                    state, p = 0, j + 2
                    if blanks:
                        seg = p
            if more:
                if keep and not (blanks and state == 2):
                    take(buf[seg:p])
                seg = 0
                self.pos = p
                if not self._fill(p):
                    # A quote kept to see what follows it closed its string.
                    if state == 1 and p == len(buf):
                        raise self._error("unterminated string", at)
                    if state == 2:
                        raise self._error("unterminated comment", at)
                    raise self._error("unterminated statement", opened)
                buf, p = self.buf, 0
        self.pos = end + 1
        if not keep:
            return ident, name, parts, None
        take(buf[seg:end])
        return ident, name, parts, b"".join(pieces)

    def _error(self, what, offset):
        return ValueError("%s on line %d" % (what, self.line_of(offset)))

    def line_of(self, offset):
        """The line number of a file offset, counted by reading the file again."""
        self.f.seek(0)
        line, left = 1, offset
        while left > 0:
            chunk = self.f.read(min(CHUNK, left))
            if not chunk:
                break
            line += chunk.count(b"\n")
            left -= len(chunk)
        return line


def read_header(statements):
    """The schema named by FILE_SCHEMA; leaves the statements at DATA. Text
    that does not begin as STEP text has no DATA section; in text that does,
    a string, comment or statement left open is named as such."""
    schema = None
    step_text = None
    try:
        for ident, _, _, text in statements:
            if step_text is None:
                step_text = ident is None and text.strip().upper() == b"ISO-10303-21"
            if ident is not None:
                continue
            if schema is None:
                m = _SCHEMA.search(text)
                if m:
                    schema = m.group(1).decode("utf-8", "replace").strip().upper()
            if _DATA.fullmatch(text):
                return schema or ""
    except ValueError:
        if step_text:
            raise
    raise ValueError(NO_DATA)


class Ref:
    __slots__ = ("id",)

    def __init__(self, i):
        self.id = i


class Enum:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v


# The largest numbers given: what the database's numeric holds, at most
# 131072 digits before the point and 16383 after in plain notation. A
# literal longer than this many characters is refused unread.
MAX_WHOLE, MAX_SCALE = 131072, 16383
MAX_LITERAL = 1 << 18


class OutOfRange(ValueError):
    pass


def fits(d):
    """Whether a finite decimal written in plain notation, without trailing
    fraction zeros, stays within MAX_WHOLE and MAX_SCALE digits."""
    if not d.is_finite():
        return False
    if not d:
        return True
    _, digits, exp = d.as_tuple()
    zeros = len(digits) - len(bytes(digits).rstrip(b"\0"))
    return len(digits) + exp <= MAX_WHOLE and -(exp + zeros) <= MAX_SCALE


class Num:
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def dec(self):
        """The value; OutOfRange when it is beyond what the output carries,
        found without writing it out."""
        text = self.text
        if len(text) < 1000 and "E" not in text and "e" not in text:
            return D(text)  # fewer digits than either bound
        if len(text) <= MAX_LITERAL:
            try:
                d = D(text)
            except decimal.InvalidOperation:
                d = None
            if d is not None and fits(d):
                return d
        raise OutOfRange("number out of range: more than %d digits before the point or %d after"
                         % (MAX_WHOLE, MAX_SCALE))


class Typed:
    __slots__ = ("name", "value")

    def __init__(self, name, value):
        self.name = name
        self.value = value


DERIVED = object()
_HEX = re.compile(r"[0-9A-Fa-f]*")


def _wide(hexs, width):
    """The characters of an \\X2\\ or \\X4\\ run, one per group of hex digits."""
    usable = len(hexs) - len(hexs) % width
    if _HEX.fullmatch(hexs):
        try:
            text = bytes.fromhex(hexs[:usable]).decode("utf-16-be" if width == 4 else "utf-32-be")
            # One character per group: a surrogate pair, joined here, is
            # left to the road below, which keeps each group as it is.
            if len(text) == usable // width:
                return text
        except UnicodeDecodeError:
            pass
    out = []
    for k in range(0, len(hexs) - width + 1, width):
        try:
            out.append(chr(int(hexs[k:k + width], 16)))
        except ValueError:
            out.append("\ufffd")
    return "".join(out)


def decode_string(s):
    """Decodes the STEP escapes of a string's inner text."""
    s = s.replace("''", "'")
    if "\\" not in s:
        return s
    out = []
    i = 0
    n = len(s)
    while i < n:
        j = s.find("\\", i)
        if j < 0:
            out.append(s[i:])
            break
        if j > i:
            out.append(s[i:j])
        i = j
        if s.startswith("\\\\", i):
            out.append("\\")
            i += 2
        elif s.startswith("\\X2\\", i) or s.startswith("\\X4\\", i):
            width = 4 if s[i + 2] == "2" else 8
            end = s.find("\\X0\\", i + 4)
            if end < 0:
                end = n
            out.append(_wide(s[i + 4:end], width))
            i = end + 4
        elif s.startswith("\\X\\", i):
            try:
                out.append(bytes([int(s[i + 3:i + 5], 16)]).decode("latin-1"))
            except ValueError:
                out.append("\ufffd")
            i += 5
        elif s.startswith("\\S\\", i) and i + 3 < n:
            out.append(chr(ord(s[i + 3]) + 128))
            i += 4
        elif s.startswith("\\P", i) and i + 3 < n and s[i + 3] == "\\":
            i += 4
        else:
            out.append("\\")
            i += 1
    return "".join(out)


def parse_args(text):
    """Parses an attribute list '(...)' into Python values."""
    stack = []
    current = None
    typed_name = None
    top = None
    for m in _TOKEN.finditer(text):
        kind = m.lastgroup
        tok = m.group(kind)
        if kind == "comment":
            continue
        if kind == "p" and tok == "(":
            lst = []
            stack.append((current, typed_name))
            current = lst
            typed_name = None
            continue
        if kind == "p" and tok == ")":
            done = current
            current, pending = stack.pop()
            if pending is not None:
                done = Typed(pending, done[0] if len(done) == 1 else done)
            if current is None:
                top = done
                break
            current.append(done)
            continue
        if kind == "p" and tok == ",":
            continue
        if kind == "name":
            # A typed value, NAME(value): the name waits for its "(".
            typed_name = tok
            continue
        if kind == "str":
            v = decode_string(tok[1:-1])
        elif kind == "ref":
            v = Ref(int(tok[1:]))
        elif kind == "enum":
            v = Enum(tok[1:-1])
        elif kind == "num":
            v = Num(tok)
        elif kind == "bin":
            v = tok[1:-1]
        elif tok == "$":
            v = None
        else:
            v = DERIVED
        if current is None:
            raise ValueError("value outside a list")
        current.append(v)
    if top is None:
        raise ValueError("unbalanced attribute list")
    return top


def attributes(text, parts):
    """An instance's attributes from its attribute list as bytes; of an entity
    written in parts (NAME1(...) NAME2(...)), the parts' attributes in order."""
    a = parse_args(text.decode("utf-8", "replace"))
    if not parts:
        return a
    out = []
    for part in a:
        if isinstance(part, Typed):
            out.extend(part.value if isinstance(part.value, list) else [part.value])
    return out


# ------------------------------------------------------------------ classes

_NAMES = """
IfcProject IfcSite IfcBuilding IfcBuildingStorey IfcSpace IfcSpatialZone
IfcExternalSpatialElement IfcWall IfcWallStandardCase IfcWallElementedCase
IfcSlab IfcSlabStandardCase IfcSlabElementedCase IfcBeam IfcBeamStandardCase
IfcColumn IfcColumnStandardCase IfcDoor IfcDoorStandardCase IfcWindow
IfcWindowStandardCase IfcStair IfcStairFlight IfcRamp IfcRampFlight IfcRoof
IfcCovering IfcCurtainWall IfcPlate IfcPlateStandardCase IfcMember
IfcMemberStandardCase IfcRailing IfcFooting IfcPile IfcBuildingElementProxy
IfcBuildingElementPart IfcChimney IfcShadingDevice IfcFurnishingElement
IfcFurniture IfcSystemFurnitureElement IfcElementAssembly IfcReinforcingBar
IfcReinforcingMesh IfcTendon IfcTendonAnchor IfcOpeningElement
IfcOpeningStandardCase IfcDiscreteAccessory IfcFastener IfcMechanicalFastener
IfcFlowSegment IfcFlowFitting IfcFlowTerminal IfcFlowController
IfcFlowMovingDevice IfcFlowStorageDevice IfcFlowTreatmentDevice
IfcEnergyConversionDevice IfcDistributionElement IfcDistributionFlowElement
IfcDistributionControlElement IfcPipeSegment IfcPipeFitting IfcDuctSegment
IfcDuctFitting IfcCableSegment IfcCableCarrierSegment IfcCableFitting
IfcCableCarrierFitting IfcSanitaryTerminal IfcLightFixture IfcLamp
IfcOutlet IfcValve IfcPump IfcFan IfcAirTerminal IfcBoiler IfcChiller
IfcTank IfcTransportElement IfcGeographicElement IfcCivilElement
IfcVirtualElement IfcElementQuantity IfcQuantityLength IfcQuantityArea
IfcQuantityVolume IfcQuantityCount IfcQuantityWeight IfcQuantityTime
IfcPhysicalComplexQuantity IfcRelContainedInSpatialStructure IfcRelAggregates
IfcRelDefinesByProperties IfcRelDefinesByType IfcRelVoidsElement
IfcRelFillsElement IfcRelAssociatesMaterial IfcRelConnectsPathElements
IfcRelSpaceBoundary IfcPropertySet IfcPropertySingleValue IfcUnitAssignment
IfcSIUnit IfcConversionBasedUnit IfcConversionBasedUnitWithOffset
IfcMeasureWithUnit IfcDimensionalExponents IfcDerivedUnit
IfcDerivedUnitElement IfcOwnerHistory IfcPerson IfcOrganization
IfcPersonAndOrganization IfcApplication IfcLocalPlacement IfcAxis2Placement3D
IfcAxis2Placement2D IfcCartesianPoint IfcDirection IfcProductDefinitionShape
IfcShapeRepresentation IfcGeometricRepresentationContext
IfcGeometricRepresentationSubContext IfcExtrudedAreaSolid
IfcRectangleProfileDef IfcArbitraryClosedProfileDef IfcPolyline
IfcPolyLoop IfcFace IfcFacetedBrep IfcClosedShell IfcFaceOuterBound
IfcMaterial IfcMaterialLayer IfcMaterialLayerSet IfcMaterialLayerSetUsage
IfcWallType IfcSlabType IfcBeamType IfcColumnType IfcDoorType IfcWindowType
IfcDoorStyle IfcWindowStyle IfcCoveringType IfcMemberType IfcPlateType
IfcRailingType IfcStairFlightType IfcBuildingElementProxyType
IfcFurnitureType IfcFurnitureType IfcPipeSegmentType IfcDuctSegmentType
IfcTypeObject IfcTypeProduct IfcElementType IfcStyledItem IfcPresentationLayerAssignment
IfcMappedItem IfcRepresentationMap IfcBooleanClippingResult IfcHalfSpaceSolid
IfcPlane IfcIndexedPolyCurve IfcCartesianPointList2D IfcCartesianPointList3D
IfcTriangulatedFaceSet IfcPolygonalFaceSet IfcIndexedPolygonalFace
IfcColourRgb IfcSurfaceStyle IfcSurfaceStyleRendering IfcSurfaceStyleShading
IfcPresentationStyleAssignment IfcGridAxis IfcGrid IfcAnnotation IfcPort
IfcDistributionPort IfcRelConnectsPorts IfcRelNests IfcRelAssignsToGroup IfcGroup
IfcZone IfcSystem IfcBuildingSystem IfcClassification IfcClassificationReference
IfcRelAssociatesClassification IfcPropertyEnumeratedValue IfcComplexProperty
IfcRelDeclares IfcRelAssociatesMaterial IfcMaterialProfile IfcMaterialProfileSet
IfcMaterialProfileSetUsage IfcMaterialConstituent IfcMaterialConstituentSet
IfcMaterialList IfcCircleProfileDef IfcIShapeProfileDef IfcTShapeProfileDef
IfcLShapeProfileDef IfcUShapeProfileDef IfcLengthMeasure IfcAreaMeasure
IfcVolumeMeasure IfcCountMeasure IfcMassMeasure IfcLabel IfcText IfcIdentifier
IfcBoolean IfcLogical IfcReal IfcInteger IfcPositiveLengthMeasure
IfcPlaneAngleMeasure IfcRatioMeasure IfcThermalTransmittanceMeasure IfcCShapeProfileDef
""".split()
# Classes of IFC4X3 alone, by their names (the schema's new built elements,
# facilities and positioning).
_NAMES_4X3 = """
IfcBuiltElement IfcBearing IfcCourse IfcDeepFoundation IfcEarthworksCut
IfcEarthworksFill IfcKerb IfcPavement IfcRail IfcTrackElement IfcSign IfcSignal
IfcReinforcedSoil IfcNavigationElement IfcMooringDevice IfcImpactProtectionDevice
IfcVibrationDamper IfcLiquidTerminal IfcConveyorSegment IfcFacility IfcFacilityPart
IfcFacilityPartCommon IfcBridge IfcBridgePart IfcRoad IfcRoadPart IfcRailway
IfcRailwayPart IfcMarineFacility IfcMarinePart IfcAlignment IfcReferent
IfcQuantityNumber
""".split()
IFC_NAMES = {n.upper(): n for n in _NAMES + _NAMES_4X3}

SPATIAL = {
    "IFCPROJECT", "IFCSITE", "IFCBUILDING", "IFCBUILDINGSTOREY", "IFCSPACE",
    "IFCSPATIALZONE", "IFCEXTERNALSPATIALELEMENT", "IFCFACILITY", "IFCFACILITYPART",
    "IFCBRIDGE", "IFCROAD", "IFCRAILWAY", "IFCMARINEFACILITY", "IFCFACILITYPARTCOMMON",
    "IFCBRIDGEPART", "IFCROADPART", "IFCRAILWAYPART", "IFCMARINEPART",
}
# Element classes recognised without a relation pointing at them.
ELEMENTS = {n.upper() for n in _NAMES[_NAMES.index("IfcWall"):_NAMES.index("IfcVirtualElement")]}
NOT_ELEMENTS = SPATIAL | {"IFCANNOTATION", "IFCGRID", "IFCPORT", "IFCDISTRIBUTIONPORT",
                          "IFCVIRTUALELEMENT", "IFCALIGNMENT", "IFCREFERENT"}
# Schemas whose entities the observation reads have the layout it knows.
SCHEMAS = re.compile(r"IFC2X_FINAL|IFC2X3|IFC4|IFC4X3(?:_(?:ADD[12]|TC1|RC[1-4]))?")




def ifc_name(upper):
    return IFC_NAMES.get(upper, upper)


# Classes counted but never kept: geometry, topology, placement, presentation,
# properties, materials, actors and the relations the observation does not
# follow. None of them can be an element, a spatial container, a type, a
# quantity or a unit. Every other class is kept.
PASSED_OVER = set("""
IFCCARTESIANPOINT IFCDIRECTION IFCVECTOR IFCAXIS1PLACEMENT IFCAXIS2PLACEMENT2D
IFCAXIS2PLACEMENT3D IFCLOCALPLACEMENT IFCGRIDPLACEMENT IFCCARTESIANTRANSFORMATIONOPERATOR2D
IFCCARTESIANTRANSFORMATIONOPERATOR3D IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM
IFCCARTESIANPOINTLIST2D IFCCARTESIANPOINTLIST3D IFCPOLYLINE IFCPOLYLOOP IFCLINE IFCCIRCLE
IFCELLIPSE IFCTRIMMEDCURVE IFCCOMPOSITECURVE IFCCOMPOSITECURVESEGMENT IFCINDEXEDPOLYCURVE
IFCBSPLINECURVEWITHKNOTS IFCRATIONALBSPLINECURVEWITHKNOTS IFCBSPLINESURFACEWITHKNOTS
IFCRATIONALBSPLINESURFACEWITHKNOTS IFCOFFSETCURVE2D IFCOFFSETCURVE3D IFCPCURVE IFCPLANE
IFCCYLINDRICALSURFACE IFCSURFACEOFLINEAREXTRUSION IFCSURFACEOFREVOLUTION IFCCURVEBOUNDEDPLANE
IFCRECTANGULARTRIMMEDSURFACE IFCFACE IFCFACEBOUND IFCFACEOUTERBOUND IFCFACESURFACE
IFCADVANCEDFACE IFCADVANCEDBREP IFCEDGE IFCEDGECURVE IFCEDGELOOP IFCORIENTEDEDGE IFCPOLYLOOP
IFCVERTEX IFCVERTEXPOINT IFCVERTEXLOOP IFCCLOSEDSHELL IFCOPENSHELL IFCCONNECTEDFACESET
IFCFACETEDBREP IFCFACETEDBREPWITHVOIDS IFCSHELLBASEDSURFACEMODEL IFCFACEBASEDSURFACEMODEL
IFCTRIANGULATEDFACESET IFCPOLYGONALFACESET IFCINDEXEDPOLYGONALFACE
IFCINDEXEDPOLYGONALFACEWITHVOIDS IFCEXTRUDEDAREASOLID IFCEXTRUDEDAREASOLIDTAPERED
IFCREVOLVEDAREASOLID IFCSWEPTDISKSOLID IFCSURFACECURVESWEPTAREASOLID IFCFIXEDREFERENCESWEPTAREASOLID
IFCBOOLEANRESULT IFCBOOLEANCLIPPINGRESULT IFCHALFSPACESOLID IFCPOLYGONALBOUNDEDHALFSPACE
IFCBOXEDHALFSPACE IFCBOUNDINGBOX IFCBLOCK IFCSPHERE IFCRIGHTCIRCULARCYLINDER
IFCRECTANGLEPROFILEDEF IFCROUNDEDRECTANGLEPROFILEDEF IFCRECTANGLEHOLLOWPROFILEDEF
IFCCIRCLEPROFILEDEF IFCCIRCLEHOLLOWPROFILEDEF IFCELLIPSEPROFILEDEF IFCISHAPEPROFILEDEF
IFCTSHAPEPROFILEDEF IFCLSHAPEPROFILEDEF IFCUSHAPEPROFILEDEF IFCCSHAPEPROFILEDEF
IFCZSHAPEPROFILEDEF IFCASYMMETRICISHAPEPROFILEDEF IFCARBITRARYCLOSEDPROFILEDEF
IFCARBITRARYPROFILEDEFWITHVOIDS IFCARBITRARYOPENPROFILEDEF IFCDERIVEDPROFILEDEF
IFCCOMPOSITEPROFILEDEF IFCMAPPEDITEM IFCREPRESENTATIONMAP IFCSHAPEREPRESENTATION
IFCTOPOLOGYREPRESENTATION IFCPRODUCTDEFINITIONSHAPE IFCGEOMETRICREPRESENTATIONCONTEXT
IFCGEOMETRICREPRESENTATIONSUBCONTEXT IFCGEOMETRICSET IFCGEOMETRICCURVESET IFCSHAPEASPECT
IFCSTYLEDITEM IFCSTYLEDREPRESENTATION IFCPRESENTATIONSTYLEASSIGNMENT
IFCPRESENTATIONLAYERASSIGNMENT IFCPRESENTATIONLAYERWITHSTYLE IFCSURFACESTYLE
IFCSURFACESTYLERENDERING IFCSURFACESTYLESHADING IFCCOLOURRGB IFCCOLOURRGBLIST
IFCINDEXEDCOLOURMAP IFCCURVESTYLE IFCFILLAREASTYLE IFCFILLAREASTYLEHATCHING IFCTEXTSTYLE
IFCTEXTSTYLEFONTMODEL IFCTEXTLITERAL IFCTEXTLITERALWITHEXTENT IFCDRAUGHTINGPREDEFINEDCOLOUR
IFCDRAUGHTINGPREDEFINEDCURVEFONT IFCMATERIALDEFINITIONREPRESENTATION
IFCPROPERTYSET IFCPROPERTYSINGLEVALUE IFCPROPERTYENUMERATEDVALUE IFCPROPERTYENUMERATION
IFCPROPERTYLISTVALUE IFCPROPERTYBOUNDEDVALUE IFCPROPERTYTABLEVALUE IFCPROPERTYREFERENCEVALUE
IFCCOMPLEXPROPERTY IFCMATERIAL IFCMATERIALLAYER IFCMATERIALLAYERSET IFCMATERIALLAYERSETUSAGE
IFCMATERIALLIST IFCMATERIALPROFILE IFCMATERIALPROFILESET IFCMATERIALPROFILESETUSAGE
IFCMATERIALCONSTITUENT IFCMATERIALCONSTITUENTSET IFCMATERIALPROPERTIES
IFCOWNERHISTORY IFCPERSON IFCORGANIZATION IFCPERSONANDORGANIZATION IFCAPPLICATION
IFCPOSTALADDRESS IFCTELECOMADDRESS IFCACTORROLE
""".split())
# The relations followed, each read as soon as it is met.
RELATIONS = ("IFCRELCONTAINEDINSPATIALSTRUCTURE", "IFCRELAGGREGATES", "IFCRELDEFINESBYTYPE",
             "IFCRELDEFINESBYPROPERTIES")


# -------------------------------------------------------------------- model

# Kept instance: attribute list length, class code, written in parts.
_KEPT = struct.Struct("<IIB")


def missing(i):
    return "#%d is missing or of a class that is not read" % i


class Model:
    """The DATA section: the kept instances by instance number (their
    attribute lists as bytes, parsed on demand), class counts, and the
    relations the observation follows."""

    def __init__(self, schema):
        self.schema = schema
        self.names = []          # class code -> upper-case name
        self.role = []           # class code -> how its instances are read
        self.codes = {}          # class name as written -> code
        self.counts = []         # class code -> instances
        self.data = bytearray()  # kept attribute lists, each after its _KEPT record
        self.index = {}          # instance number -> offset in data
        self.projects = []
        self.element_ids = []
        self.container_of = {}   # element -> spatial structure
        self.parent_of = {}      # aggregated part -> whole
        self.type_of = {}
        self.defined_by = {}     # object -> property definitions, in order
        self._cache = {}

    def code(self, name):
        c = self.codes.get(name)
        if c is None:
            upper = name.decode("ascii").upper()
            c = len(self.names)
            self.names.append(upper)
            self.counts.append(0)
            if upper in PASSED_OVER or (upper.startswith("IFCREL") and upper not in RELATIONS):
                role = "pass"
            elif upper in RELATIONS:
                role = upper
            elif upper == "IFCPROJECT":
                role = "project"
            elif upper in ELEMENTS:
                role = "element"
            else:
                role = "keep"
            self.role.append(role)
            self.codes[name] = c
        return c

    def wanted(self, ident, name):
        return self.role[self.code(name)] != "pass"

    def read(self, statements):
        """Reads the DATA section to its ENDSEC (or the end of the file)."""
        statements.wanted = self.wanted
        for ident, name, parts, text in statements:
            if ident is None:
                if text.strip().upper().startswith(b"ENDSEC"):
                    break
                continue
            c = self.codes[name]
            self.counts[c] += 1
            if text is None:
                continue
            role = self.role[c]
            if role in RELATIONS:
                try:
                    self._relation(role, attributes(text, parts))
                except ValueError as err:
                    raise ValueError("#%d on line %d: %s" % (
                        ident, statements.line_of(statements.started), err)) from None
                continue
            self.index[ident] = len(self.data)
            self.data += _KEPT.pack(len(text), c, parts)
            self.data += text
            if role == "element":
                self.element_ids.append(ident)
            elif role == "project":
                self.projects.append(ident)

    def _relation(self, role, a):
        if role == "IFCRELCONTAINEDINSPATIALSTRUCTURE":
            for e in refs(a[4] if len(a) > 4 else None):
                self.container_of.setdefault(e, a[5].id if len(a) > 5 and isinstance(a[5], Ref) else None)
        elif role == "IFCRELAGGREGATES":
            whole = a[4].id if len(a) > 4 and isinstance(a[4], Ref) else None
            for e in refs(a[5] if len(a) > 5 else None):
                self.parent_of.setdefault(e, whole)
        elif role == "IFCRELDEFINESBYTYPE":
            t = a[5].id if len(a) > 5 and isinstance(a[5], Ref) else None
            for e in refs(a[4] if len(a) > 4 else None):
                self.type_of.setdefault(e, t)
        else:
            defs = refs(a[5] if len(a) > 5 else None)
            if defs:
                for e in refs(a[4] if len(a) > 4 else None):
                    self.defined_by.setdefault(e, []).extend(defs)

    def cls(self, i):
        off = self.index.get(i)
        if off is None:
            return None
        return self.names[_KEPT.unpack_from(self.data, off)[1]]

    def args(self, i, keep=False):
        a = self._cache.get(i)
        if a is not None:
            return a
        off = self.index.get(i)
        if off is None:
            raise ValueError(missing(i))
        n, _, parts = _KEPT.unpack_from(self.data, off)
        start = off + _KEPT.size
        a = attributes(self.data[start:start + n], parts)
        if keep:
            self._cache[i] = a
        return a

    def attr(self, i, n, keep=False):
        a = self.args(i, keep)
        return a[n] if n < len(a) else None

    def quantity_sets(self):
        """Element quantities per object, in the order they were defined."""
        sets_of = {}
        for e, defs in self.defined_by.items():
            for d in defs:
                if self.cls(d) == "IFCELEMENTQUANTITY":
                    sets_of.setdefault(e, []).append((d, "OCCURRENCE"))
        return sets_of

    def entity_counts(self):
        counts = {}
        for c, n in enumerate(self.counts):
            if n:
                key = ifc_name(self.names[c])
                counts[key] = counts.get(key, 0) + n
        return counts


def find_entity(statements, step):
    """(class name, attribute list bytes, written in parts) of one instance,
    the last one of that number, or None."""
    found = None
    statements.wanted = lambda ident, name: ident == step
    for ident, name, parts, text in statements:
        if ident is None:
            if text.strip().upper().startswith(b"ENDSEC"):
                break
            continue
        if text is not None:
            found = (name.decode("ascii").upper(), text, parts)
    return found


# -------------------------------------------------------------------- units

PREFIX = {
    "EXA": ("E", D("1e18")), "PETA": ("P", D("1e15")), "TERA": ("T", D("1e12")),
    "GIGA": ("G", D("1e9")), "MEGA": ("M", D("1e6")), "KILO": ("k", D("1e3")),
    "HECTO": ("h", D("1e2")), "DECA": ("da", D("1e1")), "DECI": ("d", D("1e-1")),
    "CENTI": ("c", D("1e-2")), "MILLI": ("m", D("1e-3")), "MICRO": ("u", D("1e-6")),
    "NANO": ("n", D("1e-9")), "PICO": ("p", D("1e-12")), "FEMTO": ("f", D("1e-15")),
    "ATTO": ("a", D("1e-18")),
}
# SI unit name -> (symbol, power of the prefix, factor of the unprefixed unit)
SI_BASE = {
    "METRE": ("m", 1, D(1)), "SQUARE_METRE": ("m2", 2, D(1)),
    "CUBIC_METRE": ("m3", 3, D(1)), "GRAM": ("g", 1, D("0.001")),
    "SECOND": ("s", 1, D(1)),
}
UNIT_TYPES = {"LENGTH": "LENGTHUNIT", "AREA": "AREAUNIT", "VOLUME": "VOLUMEUNIT",
              "WEIGHT": "MASSUNIT"}


# Classes a unit reference may name; those other than SI and conversion
# based units are no unit the reader converts.
UNIT_CLASSES = {"IFCSIUNIT", "IFCCONVERSIONBASEDUNIT", "IFCCONVERSIONBASEDUNITWITHOFFSET",
                "IFCDERIVEDUNIT", "IFCMONETARYUNIT", "IFCCONTEXTDEPENDENTUNIT"}


def entity_of(model, i, classes, what):
    """The attributes of instance i, which must be of one of `classes`;
    ValueError saying what is wrong otherwise."""
    c = model.cls(i)
    if c is None:
        raise ValueError(missing(i))
    if c not in classes:
        raise ValueError("#%d is an %s, not %s" % (i, ifc_name(c), what))
    try:
        return model.args(i)
    except ValueError as err:
        raise ValueError("#%d: %s" % (i, err)) from None


def resolve_unit(model, ref, depth=0):
    """(unit text, factor to the SI base unit) of a named unit, or None when
    it names no unit the reader converts. A reference to a missing instance
    or to one that is no unit, an unreadable unit and a factor out of range
    raise ValueError."""
    if not isinstance(ref, Ref) or depth > 8:
        return None
    a = entity_of(model, ref.id, UNIT_CLASSES, "a unit")
    c = model.cls(ref.id)
    if c == "IFCSIUNIT":
        name = a[3].v if len(a) > 3 and isinstance(a[3], Enum) else None
        if name not in SI_BASE:
            return None
        symbol, power, base = SI_BASE[name]
        factor = base
        if len(a) > 2 and isinstance(a[2], Enum) and a[2].v in PREFIX:
            p_sym, p_factor = PREFIX[a[2].v]
            symbol = p_sym + symbol
            factor = base * p_factor ** power
        return symbol, factor
    if c in ("IFCCONVERSIONBASEDUNIT", "IFCCONVERSIONBASEDUNITWITHOFFSET"):
        name = a[2] if len(a) > 2 and isinstance(a[2], str) else "unit"
        mwu = a[3] if len(a) > 3 else None
        if not isinstance(mwu, Ref):
            return None
        measure = entity_of(model, mwu.id, ("IFCMEASUREWITHUNIT",), "a measure with unit")
        value, unit = (measure + [None, None])[:2]
        if isinstance(value, Typed):
            value = value.value
        if not isinstance(value, Num):
            return None
        inner = resolve_unit(model, unit, depth + 1)
        if inner is None:
            return None
        try:
            factor = value.dec() * inner[1]
            if not fits(factor):
                raise OutOfRange("factor out of range")
        except OutOfRange as err:
            raise ValueError("#%d: %s" % (mwu.id, err)) from None
        return name.strip().lower(), factor
    return None


def project_units(model):
    """The project's units by unit type, and an issue for each reference
    among them that could not be followed."""
    units, issues = {}, []
    for p in model.projects:
        try:
            ua = model.attr(p, 8)
            if ua is None:
                continue
            if not isinstance(ua, Ref):
                raise ValueError("its units are not a reference")
            listed = entity_of(model, ua.id, ("IFCUNITASSIGNMENT",), "a unit assignment")
            listed = listed[0] if listed else None
            if not isinstance(listed, list):
                raise ValueError("#%d lists no units" % ua.id)
        except ValueError as err:
            issues.append({"kind": "UNIT_FAILED", "stepId": p, "reason": "project units: %s" % err})
            continue
        for u in listed:
            try:
                if not isinstance(u, Ref):
                    raise ValueError("a unit of #%d is not a reference" % ua.id)
                ut = entity_of(model, u.id, UNIT_CLASSES, "a unit")
                ut = ut[1] if len(ut) > 1 else None
                if isinstance(ut, Enum) and ut.v not in units:
                    resolved = resolve_unit(model, u)
                    if resolved is not None:
                        units[ut.v] = resolved
            except ValueError as err:
                issues.append({"kind": "UNIT_FAILED", "stepId": u.id if isinstance(u, Ref) else ua.id,
                               "reason": "project unit: %s" % err})
    return units, issues


# --------------------------------------------------------------- observing

QUANTITIES = {
    "IFCQUANTITYLENGTH": "LENGTH", "IFCQUANTITYAREA": "AREA",
    "IFCQUANTITYVOLUME": "VOLUME", "IFCQUANTITYCOUNT": "COUNT",
    "IFCQUANTITYWEIGHT": "WEIGHT",
}


def plain(d):
    """A decimal in plain notation without an exponent."""
    if not d:
        return "0"
    text = format(d, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def refs(v):
    if isinstance(v, Ref):
        return [v.id]
    if isinstance(v, list):
        return [x.id for x in v if isinstance(x, Ref)]
    return []


def text_or_none(v):
    if isinstance(v, Typed):
        v = v.value
    return v if isinstance(v, str) else None


# Lists of the output kept in memory while small, on disk beyond.
SPOOL_MEMORY = 16 << 20


class Spool:
    """JSON values of one output list, comma separated."""

    def __init__(self):
        self.file = tempfile.SpooledTemporaryFile(max_size=SPOOL_MEMORY)
        self.empty = True

    def add(self, value, numbers=False):
        text = dumps(value) if numbers else _encode(value)
        if not self.empty:
            self.file.write(b",")
        self.file.write(text.encode("utf-8"))
        self.empty = False

    def copy_to(self, out):
        self.file.seek(0)
        shutil.copyfileobj(self.file, out, CHUNK)
        self.file.close()


def observe(model, out):
    """Writes the observation document to the binary stream `out`."""
    elements, quantities, issues = Spool(), Spool(), Spool()
    failed = False

    # Units first: their issues stand before the elements'.
    units, unit_issues = project_units(model)
    for issue in unit_issues:
        issues.add(issue)
        failed = True

    container_of = model.container_of
    parent_of = model.parent_of
    type_of = model.type_of
    sets_of = model.quantity_sets()

    candidates = set(model.element_ids)
    for e in list(container_of) + list(sets_of):
        c = model.cls(e)
        if c is not None and c not in NOT_ELEMENTS and not c.startswith("IFCREL"):
            candidates.add(e)
    for e, whole in parent_of.items():
        if whole in candidates and model.cls(e) not in NOT_ELEMENTS:
            candidates.add(e)
    # A space is observed like an element once it has quantities of its own
    # or of its type (rooms' areas and volumes).
    for e in sets_of:
        if model.cls(e) == "IFCSPACE":
            candidates.add(e)
    for e, t in type_of.items():
        if model.cls(e) == "IFCSPACE" and t in model.index:
            try:
                typed = any(model.cls(d) == "IFCELEMENTQUANTITY"
                            for d in refs(model.attr(t, 5, keep=True)))
            except ValueError:
                typed = True  # the reading below names what is wrong
            if typed:
                candidates.add(e)

    def containment(e):
        chain = []
        seen = set()
        at = container_of.get(e)
        if at is None and model.cls(e) in SPATIAL:
            # A space is part of the storey it stands in, not contained in it.
            at = parent_of.get(e)
        step = e
        while at is None and step in parent_of and step not in seen:
            seen.add(step)
            step = parent_of[step]
            if step is None:
                break
            at = container_of.get(step)
        while at is not None and at not in seen and model.cls(at) != "IFCPROJECT":
            seen.add(at)
            chain.append({"stepId": at, "ifcClass": ifc_name(model.cls(at)),
                          "name": text_or_none(model.attr(at, 2, keep=True))})
            at = container_of.get(at) or parent_of.get(at)
        chain.reverse()
        return chain

    for e in sorted(candidates):
        c = model.cls(e)
        unsupported = []
        try:
            a = model.args(e)
            t = type_of.get(e)
            element = {
                "stepId": e,
                "globalId": text_or_none(a[0]) if a else None,
                "ifcClass": ifc_name(c),
                "name": text_or_none(a[2]) if len(a) > 2 else None,
                "typeName": text_or_none(model.attr(t, 2, keep=True)) if t in model.index else None,
                "description": text_or_none(a[3]) if len(a) > 3 else None,
                "objectType": text_or_none(a[4]) if len(a) > 4 else None,
                "tag": text_or_none(a[7]) if len(a) > 7 and c not in SPATIAL else None,
            }
            if c in SPATIAL:
                # There the attribute after the representation is the long name.
                element["longName"] = text_or_none(a[7]) if len(a) > 7 else None
            element["containment"] = containment(e)
            found = []
            sets = list(sets_of.get(e, []))
            if t in model.index:
                for d in refs(model.attr(t, 5, keep=True)):
                    if model.cls(d) == "IFCELEMENTQUANTITY":
                        sets.append((d, "TYPE"))
            for qs, level in sets:
                qa = model.args(qs)
                set_name = text_or_none(qa[2]) if len(qa) > 2 else None
                method = text_or_none(qa[4]) if len(qa) > 4 else None
                for q in refs(qa[5] if len(qa) > 5 else None):
                    qc = model.cls(q)
                    dim = QUANTITIES.get(qc)
                    if dim is None:
                        issues.add({"kind": "UNSUPPORTED_QUANTITY", "stepId": q,
                                    "reason": missing(q) if qc is None else "%s in %s is not read" % (
                                        ifc_name(qc), set_name or "a quantity set")})
                        continue
                    v = model.args(q)
                    value = v[3] if len(v) > 3 else None
                    if isinstance(value, Typed):
                        value = value.value
                    if not isinstance(value, Num):
                        issues.add({"kind": "UNSUPPORTED_QUANTITY", "stepId": q,
                                    "reason": "quantity has no numeric value"})
                        continue
                    try:
                        number = plain(value.dec())
                    except OutOfRange as err:
                        issues.add({"kind": "UNSUPPORTED_QUANTITY", "stepId": q,
                                    "reason": "quantity value: %s" % err})
                        failed = True
                        continue
                    unit, factor, source = None, None, "NONE"
                    own = resolve_unit(model, v[2]) if len(v) > 2 else None
                    if own is not None:
                        unit, factor, source = own[0], own[1], "QUANTITY"
                    elif dim in UNIT_TYPES and UNIT_TYPES[dim] in units:
                        unit, factor = units[UNIT_TYPES[dim]]
                        source = "PROJECT"
                    elif dim == "COUNT":
                        factor = D(1)
                    found.append({
                        "ownerStepId": e,
                        "ownerClass": ifc_name(c),
                        "ownerName": element["name"],
                        "quantityStepId": q,
                        "source": level,
                        "quantitySet": set_name,
                        "methodOfMeasurement": method,
                        "name": text_or_none(v[0]) or "",
                        "dimension": dim,
                        "value": number,
                        "unit": unit,
                        "unitFactorToSI": None if factor is None else _Marker(plain(factor)),
                        "unitSource": source,
                        "formula": text_or_none(v[4]) if len(v) > 4 else None,
                    })
        except MemoryError:
            raise
        except Exception as err:  # one unreadable element does not stop the rest
            issues.add({"kind": "ELEMENT_FAILED", "stepId": e, "reason": str(err)})
            failed = True
            continue
        elements.add(element)
        for q in found:
            quantities.add(q, numbers=True)
        if not found:
            issues.add({"kind": "NO_QUANTITY", "stepId": e,
                        "reason": "element has no explicit quantities"})

    head = {"status": "PARTIAL" if failed else "SUCCEEDED", "schema": model.schema, "error": "",
            "entityCounts": model.entity_counts()}
    out.write(_encode(head)[:-1].encode("utf-8"))
    for key, spool in (("elements", elements), ("quantities", quantities), ("issues", issues)):
        out.write((',"%s":[' % key).encode("utf-8"))
        spool.copy_to(out)
        out.write(b"]")
    out.write(b"}")


# ------------------------------------------------------------------- output

def to_json(v):
    if isinstance(v, Ref):
        return {"ref": v.id}
    if isinstance(v, Enum):
        return {"enum": v.v}
    if isinstance(v, Num):
        try:
            d = v.dec()
            if d.adjusted() < 300:
                return d
        except OutOfRange:
            pass
        # Beyond what the server reads as a JSON number: the literal as written.
        return {"number": v.text}
    if isinstance(v, Typed):
        return {"type": ifc_name(v.name.upper()), "value": to_json(v.value)}
    if isinstance(v, list):
        return [to_json(x) for x in v]
    if v is DERIVED:
        return {"derived": True}
    return v


def _encode(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def dumps(value):
    """JSON text in which markers stand for numbers in plain notation."""
    out = json.dumps(value, ensure_ascii=False, separators=(",", ":"), default=_marker_text)
    return _MARK.sub(lambda m: m.group(1), out)


def dump(doc):
    # Decimals become numbers in plain notation; everything else as usual.
    def walk(v):
        if isinstance(v, D):
            return _Marker(plain(v))
        if isinstance(v, dict):
            return {k: walk(x) for k, x in v.items()}
        if isinstance(v, list):
            return [walk(x) for x in v]
        return v
    return dumps(walk(doc))


class _Marker:
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text


# A marker is written as a string holding this run's random word, which no
# text from the file can spell, so only markers are swapped for numbers.
# json.dumps writes the marker's NUL characters as \u0000.
_MARK_WORD = "num" + secrets.token_hex(8)
_MARK = re.compile(r'"\\u0000' + _MARK_WORD + r':(-?[0-9.]+)\\u0000"')


def _marker_text(o):
    if isinstance(o, _Marker):
        return "\x00" + _MARK_WORD + ":" + o.text + "\x00"
    raise TypeError("not serialisable: %r" % (o,))


def write(text):
    sys.stdout.buffer.write(text.encode("utf-8"))


def main(argv):
    _test_chunks()
    if len(argv) < 3 or argv[1] not in ("observe", "entity"):
        sys.stderr.write("usage: read_ifc.py observe FILE | entity FILE STEPID\n")
        return 2
    step = None
    if argv[1] == "entity":
        if len(argv) < 4:
            sys.stderr.write("entity: no step id\n")
            return 2
        try:
            step = int(argv[3])
        except ValueError:
            sys.stderr.write("entity: step id %r is not an integer\n" % argv[3])
            return 2
    try:
        f = open(argv[2], "rb")
    except OSError as err:
        # The file by its own name only: the folders are the server's.
        sys.stderr.write("read %s: %s\n" % (os.path.basename(argv[2]), err.strerror))
        return 1
    with f:
        statements = Statements(f)
        if step is not None:
            try:
                read_header(statements)
                found = find_entity(statements, step)
                if found is None:
                    sys.stderr.write("entity: no instance #%d\n" % step)
                    return 1
                name, text, parts = found
                doc = {"stepId": step, "ifcClass": ifc_name(name),
                       "attributes": to_json(attributes(text, parts))}
            except ValueError as err:
                sys.stderr.write("%s\n" % err)
                return 1
            write(dump(doc))
            return 0
        try:
            schema = read_header(statements)
            if not SCHEMAS.fullmatch(schema):
                write(dump({"status": "FAILED", "schema": schema,
                            "error": "unsupported schema %r" % schema}))
                return 0
            model = Model(schema)
            model.read(statements)
        except ValueError as err:
            write(dump({"status": "FAILED", "error": str(err)}))
            return 0
        observe(model, sys.stdout.buffer)
    return 0


NO_MEMORY = b"the reader exceeded its memory limit\n"


def run():
    try:
        code = main(sys.argv)
    except MemoryError:
        code = None
    except OSError as err:  # by its number alone: the text may name folders
        sys.stderr.write("read_ifc.py: %s\n" % (os.strerror(err.errno) if err.errno else type(err).__name__))
        return 1
    except Exception as err:  # a plain line: a traceback would show the server's folders
        sys.stderr.write("read_ifc.py: %s: %s\n" % (type(err).__name__, err))
        return 1
    if code is None:
        # Written without allocating: memory is what ran out.
        os.write(2, NO_MEMORY)
        os._exit(1)
    return code


if __name__ == "__main__":
    sys.exit(run())
