"""Geometry in the Python-side matcher: document points, $geoWithin ($centerSphere, $geometry),
$geoIntersects, $near / $nearSphere with their distance limits, and the exact operand errors."""

import pytest

from nimbat._nimbat_core import match_doc
from typed import Raises, check

SQUARE = [[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]]
HOLE = [[4, 4], [6, 4], [6, 6], [4, 6], [4, 4]]


def within(coordinates, kind="Polygon"):
    return {"$geoWithin": {"$geometry": {"type": kind, "coordinates": coordinates}}}


def intersects(coordinates, kind="Polygon"):
    return {"$geoIntersects": {"$geometry": {"type": kind, "coordinates": coordinates}}}


def sphere(center, radius):
    return {"$geoWithin": {"$centerSphere": [center, radius]}}


def not_instance(value, expected):
    if value is None:
        return f"'None' is not an instance of '{expected}'"
    return f"'{type(value).__name__}' object is not an instance of '{expected}'"


@pytest.mark.parametrize(
    "condition, point, expected",
    [
        # polygons: inside, outside, on the boundary, holes
        (within([SQUARE]), [5, 5], True),
        (within([SQUARE]), [15, 5], False),
        (within([SQUARE]), [10, 5], True),  # on an edge
        (within([SQUARE]), [0, 0], True),  # on a vertex
        (within([SQUARE, HOLE]), [5, 5], False),
        (within([SQUARE, HOLE]), [4, 5], False),  # on the hole's edge
        (within([SQUARE, HOLE]), [2, 2], True),
        (within([[SQUARE], [[[20, 20], [30, 20], [30, 30], [20, 30], [20, 20]]]], "MultiPolygon"), [25, 25], True),
        (within([[SQUARE]], "MultiPolygon"), [25, 25], False),
        (intersects([SQUARE]), [5, 5], True),
        (intersects([SQUARE]), [-5, 5], False),
        (within([SQUARE]), {"type": "Point", "coordinates": [5, 5]}, True),
        (within([SQUARE]), {"type": "Point", "coordinates": [5, 5, 9]}, True),
        (within([SQUARE]), [5, 5, 100], True),  # extra items are ignored
        (within([SQUARE]), (5, 5), False),  # a tuple is no point
        (within([SQUARE]), {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}, False),
        (within([SQUARE]), "5,5", False),
        (within([SQUARE]), [5], False),
        (within([SQUARE]), None, False),
        (within([SQUARE]), {"coordinates": [5, 5]}, False),  # no type: no point
        (within([SQUARE]), [True, 5], True),  # True reads as 1.0
        (within([[[179, -1], [-179, -1], [-179, 1], [179, 1], [179, -1]]]), [180, 0], True),  # across the antimeridian
        # a ring around the pole: the smaller region it encloses, though it holds the reference point
        (within([[[0, 80], [90, 80], [180, 80], [-90, 80], [0, 80]]]), [10, 85], True),
        (within([[[0, 80], [90, 80], [180, 80], [-90, 80], [0, 80]]]), [10, 0], False),
        (within([[[0, 80], [90, 80], [180, 80], [-90, 80], [0, 80]]]), [165.466, 89.408], True),
        (within([[[0, 80], [0, 90], [90, 80], [0, 80]]]), [30, 95], True),  # latitude clamps to the pole
        # spheres
        (sphere([0, 0], 0.0174533), [0, 1], True),
        (sphere([0, 0], 0.0174532), [0, 1], False),
        (sphere([0, 0], 0), [0, 0], True),
        (sphere([0, 0], 1), "x", False),
        (sphere([0, 0], float("nan")), [0, 1], True),  # a NaN radius rejects nothing
        # $near and $nearSphere (metres)
        ({"$near": [0, 0], "$maxDistance": 1000}, [0, 0.005], True),
        ({"$near": [0, 0], "$maxDistance": 1000}, [0, 0.01], False),
        ({"$near": [0, 0], "$minDistance": 1000}, [0, 0.01], True),
        ({"$near": [0, 0], "$minDistance": 1000}, [0, 0.005], False),
        ({"$near": [0, 0]}, [100, 40], True),
        ({"$near": [0, 0]}, [180, 0], False),  # beyond the default 20000 km
        ({"$near": [0, 0], "$maxDistance": "far"}, [100, 40], True),  # ignored
        ({"$nearSphere": {"$geometry": {"type": "Point", "coordinates": [0, 0]}, "$maxDistance": 1000}}, [0, 0.005], True),
        ({"$nearSphere": {"$geometry": {"type": "Point", "coordinates": [0, 0]}, "$maxDistance": 1000}}, [0, 0.01], False),
        ({"$near": {"$geometry": {"type": "Point", "coordinates": [0, 0]}, "$maxDistance": 1000}, "$maxDistance": 1}, [0, 0.005], True),
        ({"$near": [0, 0], "$nearSphere": 5, "$maxDistance": 1000}, [0, 0.005], True),  # $near hides $nearSphere
        ({"$near": [0, 0]}, None, False),
        # the rest of the condition after the geometry branch
        ({"$geoWithin": {"$centerSphere": [[0, 0], 0.01]}, "$exists": True}, [0, 0], True),
        ({"$geoWithin": {"$centerSphere": [[0, 0], 0.01]}, "$size": 3}, [0, 0], False),
        ({"$near": [0, 0], "$maxDistance": 1000, "$size": 2}, [0, 0], True),
    ],
)
def test_geometry_match(condition, point, expected):
    doc = {} if point is None else {"loc": point}
    check(lambda: match_doc(doc, {"loc": condition}), expected)


LEGACY = "legacy $near array must be [longitude, latitude]"


@pytest.mark.parametrize(
    "condition, point, error",
    [
        (within([[[0, 0], [1, 0], [0, 0]]]), [0, 0], Raises(ValueError, "each linear ring must have at least 4 positions (closed)")),
        (within([[[0, 0], [1, 0], [1, 1], [0, 1]]]), [0, 0], Raises(ValueError, "linear ring must be closed (first position equals last)")),
        (within([[[200, 10], [1, 0], [1, 1], [200, 10]]]), [0, 0], Raises(ValueError, "invalid lon/lat: (200, 10)")),
        (within([[[0.5, 95.25], [1, 0], [1, 1], [0, 1]]]), [0, 0], Raises(ValueError, "invalid lon/lat: (0.5, 95.25)")),
        (within([[[float("nan"), 0], [1, 0], [1, 1], [0, 1]]]), [0, 0], Raises(ValueError, "invalid lon/lat: (nan, 0)")),
        (within([]), [0, 0], Raises(ValueError, "Polygon must have at least one linear ring")),
        (within("x"), [0, 0], Raises(TypeError, not_instance("x", "list"))),
        (within([5]), [0, 0], Raises(TypeError, not_instance(5, "list"))),
        (within([[[0, 0], [1], [1, 1], [0, 0]]]), [0, 0], Raises(ValueError, "ring position must be [longitude, latitude]")),
        (within([[[0, 0], 5, [1, 1], [0, 0]]]), [0, 0], Raises(TypeError, not_instance(5, "list"))),
        (within([[[0, 0], ["a", 0], [1, 1], [0, 0]]]), [0, 0], Raises(TypeError)),
        (within([1, 2], "Point"), [0, 0], Raises(ValueError, "unsupported $geometry type for 2dsphere query: Point (expected Polygon or MultiPolygon)")),
        ({"$geoWithin": {"$geometry": {"coordinates": []}}}, [0, 0], Raises(ValueError, "unsupported $geometry type for 2dsphere query:  (expected Polygon or MultiPolygon)")),
        ({"$geoWithin": {"$geometry": {"type": "Polygon"}}}, [0, 0], Raises(ValueError, "$geometry requires coordinates")),
        ({"$geoWithin": {"$geometry": {"type": 5, "coordinates": []}}}, [0, 0], Raises(TypeError, not_instance(5, "str"))),
        (within([], "MultiPolygon"), [0, 0], Raises(ValueError, "MultiPolygon coordinates must be non-empty")),
        (within(5, "MultiPolygon"), [0, 0], Raises(TypeError, not_instance(5, "list"))),
        ({"$geoWithin": {"$geometry": 5}}, [0, 0], Raises(TypeError, not_instance(5, "dict"))),
        ({"$geoWithin": 5}, [0, 0], Raises(TypeError, not_instance(5, "dict"))),
        ({"$geoWithin": {}}, [0, 0], Raises(ValueError, "$geoWithin requires $centerSphere or $geometry Polygon/MultiPolygon")),
        ({"$geoIntersects": 5}, [0, 0], Raises(TypeError, not_instance(5, "dict"))),
        ({"$geoIntersects": {}}, [0, 0], Raises(ValueError, "$geoIntersects requires $geometry Polygon or MultiPolygon")),
        # operand errors come whatever the document holds
        (within([[[0, 0], [1, 0], [0, 0]]]), None, Raises(ValueError, "each linear ring must have at least 4 positions (closed)")),
        ({"$geoWithin": {}}, None, Raises(ValueError, "$geoWithin requires $centerSphere or $geometry Polygon/MultiPolygon")),
        (sphere([0, 0], -1), [0, 0], Raises(ValueError, "$centerSphere radius must be >= 0")),
        ({"$geoWithin": {"$centerSphere": [[0, 0]]}}, [0, 0], Raises(ValueError, "$centerSphere must be [ [longitude, latitude], radiusRadians ]")),
        ({"$geoWithin": {"$centerSphere": 5}}, [0, 0], Raises(TypeError, not_instance(5, "list"))),
        (sphere([0], 1), [0, 0], Raises(ValueError, "$centerSphere center must be [longitude, latitude]")),
        (sphere(5, 1), [0, 0], Raises(TypeError, not_instance(5, "list"))),
        (sphere([0, 0], "r"), [0, 0], Raises(TypeError)),
        ({"$near": {"$geometry": {"type": "Polygon"}}}, [0, 0], Raises(ValueError, "only GeoJSON Point is supported for $near")),
        ({"$near": {"$geometry": {"coordinates": [0, 0]}}}, [0, 0], Raises(ValueError, "only GeoJSON Point is supported for $near")),
        ({"$near": {}}, [0, 0], Raises(ValueError, "$near requires $geometry or legacy [lon, lat]")),
        ({"$near": {"$geometry": 5}}, [0, 0], Raises(TypeError, not_instance(5, "dict"))),
        ({"$near": {"$geometry": {"type": "Point"}}}, [0, 0], Raises(ValueError, "Point.geometry requires coordinates")),
        ({"$near": {"$geometry": {"type": "Point", "coordinates": 5}}}, [0, 0], Raises(TypeError, not_instance(5, "list"))),
        ({"$near": {"$geometry": {"type": "Point", "coordinates": [1]}}}, [0, 0], Raises(ValueError, "Point coordinates need [lon, lat]")),
        ({"$near": [0]}, [0, 0], Raises(ValueError, LEGACY)),
        ({"$near": 5}, [0, 0], Raises(TypeError, not_instance(5, "dict"))),
        ({"$nearSphere": "x"}, [0, 0], Raises(TypeError, not_instance("x", "dict"))),
        # malformed document points
        (within([SQUARE]), {"type": "Point", "coordinates": [0]}, Raises(ValueError, "Point.coordinates must have at least [longitude, latitude]")),
        (within([SQUARE]), {"type": "Point"}, Raises(ValueError, "GeoJSON Point requires 'coordinates'")),
        (within([SQUARE]), {"type": "Point", "coordinates": 5}, Raises(TypeError, not_instance(5, "list"))),
        (within([SQUARE]), {"type": 5, "coordinates": [0, 0]}, Raises(TypeError, not_instance(5, "str"))),
        (within([SQUARE]), ["a", "b"], Raises(TypeError)),
    ],
)
def test_geometry_errors(condition, point, error):
    doc = {} if point is None else {"loc": point}
    check(lambda: match_doc(doc, {"loc": condition}), error)


def test_ring_closed_across_the_antimeridian():
    ring = [[180, 0], [180, 10], [170, 10], [170, 0], [-180, 0]]
    assert match_doc({"loc": [175, 5]}, {"loc": within([ring])})


def test_geometry_under_not():
    # Under $not the geometry operators are field operators: $geoWithin tests, $near holds.
    assert match_doc({"loc": [50, 50]}, {"loc": {"$not": within([SQUARE])}})
    assert not match_doc({"loc": [5, 5]}, {"loc": {"$not": within([SQUARE])}})
    assert not match_doc({"loc": [5, 5]}, {"loc": {"$not": {"$geoWithin": {"$centerSphere": [[5, 5], 0.1]}}}})


def test_rings_the_sphere_library_cannot_measure_are_still_tested():
    # The north pole three times over, and a ring that doubles back on itself: no crash, and the
    # plain crossing test decides.
    pole_thrice = [[0, 1e-7], [-90, 90], [89.9999999, 1e-7], [0, 90], [1e-7, 1e-7], [-180, 90],
                   [-169.4, -2.2], [-180, 90], [0, 1e-7]]
    back_and_forth = [[0, 0], [10, 0], [0, 0], [10, 0], [0, 0]]
    for ring in (pole_thrice, back_and_forth):
        for point in ([0, 90], [47.7, 11.7], [5, 0], [5, 5]):
            assert match_doc({"loc": point}, {"loc": within([ring])}) in (True, False)
    assert match_doc({"loc": [0, 90]}, {"loc": within([pole_thrice])})
