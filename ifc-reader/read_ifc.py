#!/usr/bin/env python3
"""Reads an IFC model in STEP text (ISO 10303-21, IFC2X3 or IFC4).

  read_ifc.py observe FILE        the observation document
  read_ifc.py entity FILE STEPID  one entity's attributes

Only explicit quantity sets are read; no geometry is computed. One JSON
document goes to standard output; diagnostics go to standard error.
"""

import decimal
import json
import re
import sys

D = decimal.Decimal

# ---------------------------------------------------------------- STEP text

_STATEMENT = re.compile(r"'(?:[^']|'')*'|/\*.*?\*/|;", re.S)
_HEAD = re.compile(r"(?:\s|/\*.*?\*/)*#(\d+)\s*=\s*(\(?)\s*([A-Za-z][A-Za-z0-9_]*)?")
_TOKEN = re.compile(
    r"\s*(?:(?P<str>'(?:[^']|'')*')|(?P<ref>#\d+)|(?P<enum>\.[A-Za-z0-9_]+\.)"
    r"|(?P<num>[+-]?(?:\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?))"
    r"|(?P<name>[A-Za-z][A-Za-z0-9_]*)|(?P<bin>\"[0-9A-Fa-f]*\")|(?P<comment>/\*.*?\*/)"
    r"|(?P<p>[()$*,]))",
    re.S,
)


class Ref:
    __slots__ = ("id",)

    def __init__(self, i):
        self.id = i


class Enum:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v


class Num:
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def dec(self):
        return D(self.text)


class Typed:
    __slots__ = ("name", "value")

    def __init__(self, name, value):
        self.name = name
        self.value = value


DERIVED = object()


def decode_string(s):
    """Decodes the STEP escapes of a string's inner text."""
    s = s.replace("''", "'")
    if "\\" not in s:
        return s
    out = []
    i = 0
    n = len(s)
    while i < n:
        c = s[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if s.startswith("\\\\", i):
            out.append("\\")
            i += 2
        elif s.startswith("\\X2\\", i) or s.startswith("\\X4\\", i):
            width = 4 if s[i + 2] == "2" else 8
            end = s.find("\\X0\\", i + 4)
            if end < 0:
                end = n
            hexs = s[i + 4:end]
            for k in range(0, len(hexs) - width + 1, width):
                try:
                    out.append(chr(int(hexs[k:k + width], 16)))
                except ValueError:
                    out.append("\ufffd")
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
            out.append(c)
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



class Model:
    """The DATA section indexed by instance number; attributes parsed on demand."""

    def __init__(self, text):
        self.text = text
        self.schema = ""
        m = re.search(r"FILE_SCHEMA\s*\(\s*\(\s*'([^']*)'", text, re.I)
        if m:
            self.schema = m.group(1).strip().upper()
        data = re.search(r"\bDATA\s*;", text)
        if data is None:
            raise ValueError("no DATA section: not an IFC file in STEP text")
        self.index = {}  # id -> (class upper, start, end)
        start = data.end()
        for m in _STATEMENT.finditer(text, start):
            if m.group(0) != ";":
                continue
            stmt_end = m.start()
            h = _HEAD.match(text, start, stmt_end)
            if h is not None:
                name = (h.group(3) or "").upper()
                self.index[int(h.group(1))] = (name, h.end() if not h.group(2) else h.start(2), stmt_end, bool(h.group(2)))
            else:
                rest = text[start:stmt_end].strip()
                if rest.upper().startswith("ENDSEC"):
                    break
            start = m.end()
        self._cache = {}

    def cls(self, i):
        e = self.index.get(i)
        return e[0] if e else None

    def args(self, i):
        a = self._cache.get(i)
        if a is not None:
            return a
        name, s, e, complex_ = self.index[i]
        if complex_:
            # (NAME1(...) NAME2(...)): the parts' attributes in order.
            inner = parse_args(self.text[s:e])
            a = []
            for part in inner:
                if isinstance(part, Typed):
                    a.extend(part.value if isinstance(part.value, list) else [part.value])
        else:
            a = parse_args(self.text[s:e])
        self._cache[i] = a
        return a

    def attr(self, i, n):
        a = self.args(i)
        return a[n] if n < len(a) else None

    def of_class(self, *names):
        wanted = set(names)
        return [i for i, e in self.index.items() if e[0] in wanted]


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
IFC_NAMES = {n.upper(): n for n in _NAMES}

SPATIAL = {
    "IFCPROJECT", "IFCSITE", "IFCBUILDING", "IFCBUILDINGSTOREY", "IFCSPACE",
    "IFCSPATIALZONE", "IFCEXTERNALSPATIALELEMENT", "IFCFACILITY", "IFCFACILITYPART",
    "IFCBRIDGE", "IFCROAD", "IFCRAILWAY", "IFCMARINEFACILITY",
}
# Element classes recognised without a relation pointing at them.
ELEMENTS = {n.upper() for n in _NAMES[_NAMES.index("IfcWall"):_NAMES.index("IfcVirtualElement")]}
NOT_ELEMENTS = SPATIAL | {"IFCANNOTATION", "IFCGRID", "IFCPORT", "IFCDISTRIBUTIONPORT",
                          "IFCVIRTUALELEMENT"}


def ifc_name(upper):
    return IFC_NAMES.get(upper, upper)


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


def resolve_unit(model, ref, depth=0):
    """(unit text, factor to the SI base unit) of a named unit, or None."""
    if not isinstance(ref, Ref) or depth > 8:
        return None
    c = model.cls(ref.id)
    a = model.args(ref.id)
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
        if not isinstance(mwu, Ref) or model.cls(mwu.id) != "IFCMEASUREWITHUNIT":
            return None
        value, unit = (model.args(mwu.id) + [None, None])[:2]
        if isinstance(value, Typed):
            value = value.value
        if not isinstance(value, Num):
            return None
        inner = resolve_unit(model, unit, depth + 1)
        if inner is None:
            return None
        return name.strip().lower(), value.dec() * inner[1]
    return None


def project_units(model):
    units = {}
    for p in model.of_class("IFCPROJECT"):
        ua = model.attr(p, 8)
        if not isinstance(ua, Ref):
            continue
        for u in (model.attr(ua.id, 0) or []):
            if not isinstance(u, Ref):
                continue
            ut = model.attr(u.id, 1)
            if isinstance(ut, Enum) and ut.v not in units:
                resolved = resolve_unit(model, u)
                if resolved is not None:
                    units[ut.v] = resolved
    return units


# --------------------------------------------------------------- observing

QUANTITIES = {
    "IFCQUANTITYLENGTH": "LENGTH", "IFCQUANTITYAREA": "AREA",
    "IFCQUANTITYVOLUME": "VOLUME", "IFCQUANTITYCOUNT": "COUNT",
    "IFCQUANTITYWEIGHT": "WEIGHT",
}


def plain(d):
    """A decimal in plain notation without an exponent."""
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


def observe(model):
    issues = []
    counts = {}
    for c, _, _, _ in model.index.values():
        key = ifc_name(c)
        counts[key] = counts.get(key, 0) + 1

    container_of = {}   # element -> spatial structure
    parent_of = {}      # aggregated part -> whole
    for r in model.of_class("IFCRELCONTAINEDINSPATIALSTRUCTURE"):
        a = model.args(r)
        for e in refs(a[4] if len(a) > 4 else None):
            container_of.setdefault(e, a[5].id if len(a) > 5 and isinstance(a[5], Ref) else None)
    for r in model.of_class("IFCRELAGGREGATES"):
        a = model.args(r)
        whole = a[4].id if len(a) > 4 and isinstance(a[4], Ref) else None
        for e in refs(a[5] if len(a) > 5 else None):
            parent_of.setdefault(e, whole)
    type_of = {}
    for r in model.of_class("IFCRELDEFINESBYTYPE"):
        a = model.args(r)
        t = a[5].id if len(a) > 5 and isinstance(a[5], Ref) else None
        for e in refs(a[4] if len(a) > 4 else None):
            type_of.setdefault(e, t)
    # Element quantities per object: (quantity set, level).
    sets_of = {}
    for r in model.of_class("IFCRELDEFINESBYPROPERTIES"):
        a = model.args(r)
        defs = refs(a[5] if len(a) > 5 else None)
        for e in refs(a[4] if len(a) > 4 else None):
            for d in defs:
                if model.cls(d) == "IFCELEMENTQUANTITY":
                    sets_of.setdefault(e, []).append((d, "OCCURRENCE"))

    candidates = set()
    for i, (c, _, _, _) in model.index.items():
        if c in ELEMENTS:
            candidates.add(i)
    for e in list(container_of) + list(sets_of):
        c = model.cls(e)
        if c is not None and c not in NOT_ELEMENTS and not c.startswith("IFCREL"):
            candidates.add(e)
    for e, whole in parent_of.items():
        if whole in candidates and model.cls(e) not in NOT_ELEMENTS:
            candidates.add(e)

    units = project_units(model)

    def containment(e):
        chain = []
        seen = set()
        at = container_of.get(e)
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
                          "name": text_or_none(model.attr(at, 2))})
            at = container_of.get(at) or parent_of.get(at)
        chain.reverse()
        return chain

    elements = []
    quantities = []
    for e in sorted(candidates):
        c = model.cls(e)
        try:
            a = model.args(e)
            t = type_of.get(e)
            element = {
                "stepId": e,
                "globalId": text_or_none(a[0]) if a else None,
                "ifcClass": ifc_name(c),
                "name": text_or_none(a[2]) if len(a) > 2 else None,
                "typeName": text_or_none(model.attr(t, 2)) if t in model.index else None,
                "description": text_or_none(a[3]) if len(a) > 3 else None,
                "objectType": text_or_none(a[4]) if len(a) > 4 else None,
                "tag": text_or_none(a[7]) if len(a) > 7 else None,
                "containment": containment(e),
            }
            found = []
            sets = list(sets_of.get(e, []))
            if t in model.index:
                for d in refs(model.attr(t, 5)):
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
                        issues.append({"kind": "UNSUPPORTED_QUANTITY", "stepId": q,
                                       "reason": "%s in %s is not read" % (ifc_name(qc), set_name or "a quantity set")})
                        continue
                    v = model.args(q)
                    value = v[3] if len(v) > 3 else None
                    if isinstance(value, Typed):
                        value = value.value
                    if not isinstance(value, Num):
                        issues.append({"kind": "UNSUPPORTED_QUANTITY", "stepId": q,
                                       "reason": "quantity has no numeric value"})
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
                        "value": plain(value.dec()),
                        "unit": unit,
                        "unitFactorToSI": factor,
                        "unitSource": source,
                        "formula": text_or_none(v[4]) if len(v) > 4 else None,
                    })
        except Exception as err:  # one unreadable element does not stop the rest
            issues.append({"kind": "ELEMENT_FAILED", "stepId": e, "reason": str(err)})
            continue
        elements.append(element)
        quantities.extend(found)
        if not found:
            issues.append({"kind": "NO_QUANTITY", "stepId": e,
                           "reason": "element has no explicit quantities"})
    failed = any(i["kind"] == "ELEMENT_FAILED" for i in issues)
    return {
        "status": "PARTIAL" if failed else "SUCCEEDED",
        "schema": model.schema,
        "error": "",
        "entityCounts": counts,
        "elements": elements,
        "quantities": quantities,
        "issues": issues,
    }


# ------------------------------------------------------------------- output

def to_json(v):
    if isinstance(v, Ref):
        return {"ref": v.id}
    if isinstance(v, Enum):
        return {"enum": v.v}
    if isinstance(v, Num):
        return v.dec()
    if isinstance(v, Typed):
        return {"type": ifc_name(v.name.upper()), "value": to_json(v.value)}
    if isinstance(v, list):
        return [to_json(x) for x in v]
    if v is DERIVED:
        return {"derived": True}
    return v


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
    out = json.dumps(walk(doc), ensure_ascii=False, separators=(",", ":"), default=_marker_text)
    return _MARK.sub(lambda m: m.group(1), out)


class _Marker:
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text


# json.dumps writes the marker's NUL characters as \u0000.
_MARK = re.compile(r'"\\u0000num:(-?[0-9.]+)\\u0000"')


def _marker_text(o):
    if isinstance(o, _Marker):
        return "\x00num:" + o.text + "\x00"
    raise TypeError("not serialisable: %r" % (o,))


def main(argv):
    if len(argv) < 3 or argv[1] not in ("observe", "entity"):
        sys.stderr.write("usage: read_ifc.py observe FILE | entity FILE STEPID\n")
        return 2
    try:
        with open(argv[2], "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
    except OSError as err:
        sys.stderr.write("read %s: %s\n" % (argv[2], err.strerror))
        return 1
    try:
        model = Model(text)
    except ValueError as err:
        if argv[1] == "entity":
            sys.stderr.write("%s\n" % err)
            return 1
        sys.stdout.write(dump({"status": "FAILED", "error": str(err)}))
        return 0
    if argv[1] == "entity":
        if len(argv) < 4:
            sys.stderr.write("entity: no step id\n")
            return 2
        try:
            step = int(argv[3])
        except ValueError:
            sys.stderr.write("entity: step id %r is not an integer\n" % argv[3])
            return 2
        if step not in model.index:
            sys.stderr.write("entity: no instance #%d\n" % step)
            return 1
        doc = {"stepId": step, "ifcClass": ifc_name(model.cls(step)),
               "attributes": to_json(model.args(step))}
        sys.stdout.write(dump(doc))
        return 0
    if model.schema not in ("IFC2X3", "IFC4"):
        sys.stdout.write(dump({"status": "FAILED", "schema": model.schema,
                               "error": "unsupported schema %r" % model.schema}))
        return 0
    sys.stdout.write(dump(observe(model)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
